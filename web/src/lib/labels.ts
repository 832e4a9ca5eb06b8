// Names of hours, days and months in the page's language, through the browser's own calendar data.
import { language } from '../i18n';
import type { Granularity, Range } from './range';
import { addDays, dateOf, lastDayOf, type Day } from './range';

function fmt(opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(language(), opts);
}

// The short label under a bar and the long one a screen reader says.
export function barLabels(g: Granularity, range: Range, bar: number): { short: string; long: string } {
  if (g === 'daily') {
    const d = new Date(range.start.y, range.start.m - 1, range.start.d, bar);
    const hour = fmt({ hour: 'numeric' });
    return { short: String(bar), long: `${hour.format(d)}–${hour.format(new Date(d.getTime() + 3600_000))}` };
  }
  if (g === 'weekly' || g === 'monthly') {
    const d = dateOf(addDays(range.start, bar));
    return g === 'weekly'
      ? { short: fmt({ weekday: 'short' }).format(d), long: fmt({ weekday: 'long', month: 'long', day: 'numeric' }).format(d) }
      : { short: String(bar + 1), long: fmt({ weekday: 'long', month: 'long', day: 'numeric' }).format(d) };
  }
  const d = new Date(range.start.y, bar, 1);
  return { short: fmt({ month: 'short' }).format(d), long: fmt({ month: 'long', year: 'numeric' }).format(d) };
}

// The instant a bar begins: its hour, day or month in local time.
export function barStart(g: Granularity, range: Range, bar: number): Date {
  if (g === 'daily') return new Date(range.start.y, range.start.m - 1, range.start.d, bar);
  if (g === 'weekly' || g === 'monthly') return dateOf(addDays(range.start, bar));
  return new Date(range.start.y, bar, 1);
}

// The heading of a period: "Wednesday, 16 December 2026", "13 – 19 Dec 2026", "December 2026", "2026".
export function periodTitle(g: Granularity, range: Range): string {
  const start = dateOf(range.start);
  switch (g) {
    case 'daily':
      return fmt({ weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' }).format(start);
    case 'weekly': {
      const end = dateOf(lastDayOf(range));
      const f = fmt({ year: 'numeric', month: 'short', day: 'numeric' });
      return typeof f.formatRange === 'function' ? f.formatRange(start, end) : `${f.format(start)} – ${f.format(end)}`;
    }
    case 'monthly':
      return fmt({ year: 'numeric', month: 'long' }).format(start);
    case 'yearly':
      return fmt({ year: 'numeric' }).format(start);
  }
}

export function dayTitle(g: Granularity, day: Day): string {
  const d = dateOf(day);
  return g === 'monthly' ? fmt({ year: 'numeric', month: 'long' }).format(d) : fmt({ weekday: 'long', month: 'long', day: 'numeric' }).format(d);
}

export function clockTime(unixSeconds: number): string {
  return fmt({ hour: '2-digit', minute: '2-digit' }).format(new Date(unixSeconds * 1000));
}

// The period a goal was evaluated for: "Thursday, 31 December", "27 Dec – 2 Jan", "December 2026".
export function goalPeriodTitle(period: string, start: number, end: number): string {
  const from = new Date(start * 1000);
  if (period === 'daily') return fmt({ weekday: 'long', month: 'long', day: 'numeric' }).format(from);
  if (period === 'monthly') return fmt({ year: 'numeric', month: 'long' }).format(from);
  const last = new Date((end - 1) * 1000);
  const f = fmt({ month: 'short', day: 'numeric' });
  return typeof f.formatRange === 'function' ? f.formatRange(from, last) : `${f.format(from)} – ${f.format(last)}`;
}
