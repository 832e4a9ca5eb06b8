// The range of a view: a granularity and an anchor date (a local calendar day). Everything here
// works in the browser's local time zone, which is the tracker's too; Date's own arithmetic on
// year, month and day keeps days whole across daylight-saving changes.
import type { Bucket } from '../api/types';

export type Granularity = 'daily' | 'weekly' | 'monthly' | 'yearly';
export const granularities: Granularity[] = ['daily', 'weekly', 'monthly', 'yearly'];

// A local calendar date; month is 1-12.
export interface Day {
  y: number;
  m: number;
  d: number;
}

export interface Range {
  from: number; // Unix seconds, local start of the period
  to: number; // Unix seconds, start of the next period
  bucket: Bucket;
  bars: number;
  start: Day; // the period's first day
}

// The first day of a week, as the tracker's setting says (0 = Sunday, the default; 1 = Monday):
// weekly views, weekly goals and the exports all count weeks from it.
let firstDay = 0;

export function setWeekStart(day: number): void {
  firstDay = day === 1 ? 1 : 0;
}

export function weekStart(): number {
  return firstDay;
}

// A weekday (0 = Sunday) as its position in a week that begins on the chosen day.
export function weekdayIndex(weekday: number): number {
  return (weekday - firstDay + 7) % 7;
}

export function dayOf(date: Date): Day {
  return { y: date.getFullYear(), m: date.getMonth() + 1, d: date.getDate() };
}

export function dateOf(day: Day): Date {
  return new Date(day.y, day.m - 1, day.d);
}

export function secondsOf(day: Day): number {
  return Math.floor(dateOf(day).getTime() / 1000);
}

export function addDays(day: Day, n: number): Day {
  return dayOf(new Date(day.y, day.m - 1, day.d + n));
}

export function compareDays(a: Day, b: Day): number {
  return a.y - b.y || a.m - b.m || a.d - b.d;
}

export function formatDay(day: Day): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${String(day.y).padStart(4, '0')}-${p(day.m)}-${p(day.d)}`;
}

export function parseDay(text: string | null | undefined): Day | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!m) return null;
  const day = { y: +m[1], m: +m[2], d: +m[3] };
  const back = dayOf(dateOf(day));
  return compareDays(back, day) === 0 ? day : null;
}

export function daysInMonth(y: number, m: number): number {
  return new Date(y, m, 0).getDate();
}

// The period of the given granularity that contains the day.
export function rangeOf(g: Granularity, day: Day): Range {
  switch (g) {
    case 'daily': {
      const start = day;
      return { from: secondsOf(start), to: secondsOf(addDays(start, 1)), bucket: 'hour', bars: 24, start };
    }
    case 'weekly': {
      const start = addDays(day, -weekdayIndex(dateOf(day).getDay()));
      return { from: secondsOf(start), to: secondsOf(addDays(start, 7)), bucket: 'dow', bars: 7, start };
    }
    case 'monthly': {
      const start = { y: day.y, m: day.m, d: 1 };
      const next = day.m === 12 ? { y: day.y + 1, m: 1, d: 1 } : { y: day.y, m: day.m + 1, d: 1 };
      return { from: secondsOf(start), to: secondsOf(next), bucket: 'dom', bars: daysInMonth(day.y, day.m), start };
    }
    case 'yearly': {
      const start = { y: day.y, m: 1, d: 1 };
      return { from: secondsOf(start), to: secondsOf({ y: day.y + 1, m: 1, d: 1 }), bucket: 'month', bars: 12, start };
    }
  }
}

// The bar a bucket value belongs to: hours count from 0, weekdays from the first day of the
// week, days and months from 1.
export function barOf(bucket: Bucket, value: number): number {
  if (bucket === 'dow') return weekdayIndex(value);
  return bucket === 'dom' || bucket === 'month' ? value - 1 : value;
}

// Moves a date into [first, last].
export function clampDay(day: Day, first: Day, last: Day): Day {
  if (compareDays(day, first) < 0) return first;
  if (compareDays(day, last) > 0) return last;
  return day;
}

// The last day of a range.
export function lastDayOf(r: Range): Day {
  return dayOf(new Date((r.to - 1) * 1000));
}

function outside(r: Range, first: Day, last: Day): boolean {
  return compareDays(lastDayOf(r), first) < 0 || compareDays(r.start, last) > 0;
}

// The view one bar opens, or null when the bar does not drill (the hours of a day) or when its
// whole period lies outside the dates there is data for.
export function drillTarget(
  g: Granularity,
  range: Range,
  bar: number,
  first: Day,
  last: Day,
): { g: Granularity; day: Day } | null {
  let target: { g: Granularity; day: Day };
  if (g === 'weekly' || g === 'monthly') target = { g: 'daily', day: addDays(range.start, bar) };
  else if (g === 'yearly') target = { g: 'monthly', day: { y: range.start.y, m: bar + 1, d: 1 } };
  else return null;
  if (outside(rangeOf(target.g, target.day), first, last)) return null;
  return { g: target.g, day: clampDay(target.day, first, last) };
}

// The same granularity one period before or after, clamped to the dates there is data for; null
// when that period lies wholly outside them.
export function stepRange(g: Granularity, day: Day, dir: -1 | 1, first: Day, last: Day): Day | null {
  let next: Day;
  if (g === 'daily') next = addDays(day, dir);
  else if (g === 'weekly') next = addDays(day, 7 * dir);
  else {
    const months = g === 'monthly' ? dir : 12 * dir;
    const index = day.y * 12 + (day.m - 1) + months;
    const y = Math.floor(index / 12);
    const m = (index % 12) + 1;
    next = { y, m, d: Math.min(day.d, daysInMonth(y, m)) };
  }
  if (outside(rangeOf(g, next), first, last)) return null;
  return clampDay(next, first, last);
}

// The period of the same granularity just before a range, whatever the recorded dates.
export function previousRange(g: Granularity, range: Range): Range {
  const s = range.start;
  if (g === 'daily') return rangeOf(g, addDays(s, -1));
  if (g === 'weekly') return rangeOf(g, addDays(s, -7));
  if (g === 'monthly') return rangeOf(g, s.m === 1 ? { y: s.y - 1, m: 12, d: 1 } : { y: s.y, m: s.m - 1, d: 1 });
  return rangeOf(g, { y: s.y - 1, m: 1, d: 1 });
}

// A local day number (days from 1970-01-01, as the server counts them) as a date.
export function dayFromNumber(n: number): Day {
  const d = new Date(Date.UTC(1970, 0, 1 + n));
  return { y: d.getUTCFullYear(), m: d.getUTCMonth() + 1, d: d.getUTCDate() };
}

export function dayNumber(day: Day): number {
  return Math.round(Date.UTC(day.y, day.m - 1, day.d) / 86400000);
}
