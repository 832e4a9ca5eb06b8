import { describe, expect, it } from 'vitest';
import { barOf, dayFromNumber, dayNumber, drillTarget, formatDay, parseDay, previousRange, rangeOf, setWeekStart, stepRange } from './range';

const day = (t: string) => parseDay(t)!;

describe('ranges', () => {
  it('runs a week from the Sunday on or before the date to the next Sunday', () => {
    const r = rangeOf('weekly', day('2026-12-16')); // a Wednesday
    expect(new Date(r.from * 1000).toString()).toBe(new Date(2026, 11, 13).toString());
    expect(new Date(r.to * 1000).toString()).toBe(new Date(2026, 11, 20).toString());
    expect(r.bucket).toBe('dow');
    expect(r.bars).toBe(7);
  });
  it('runs a week from Monday when the setting says so, with Monday as its first bar', () => {
    setWeekStart(1);
    try {
      const r = rangeOf('weekly', day('2026-12-16'));
      expect(new Date(r.from * 1000).toString()).toBe(new Date(2026, 11, 14).toString());
      expect(new Date(r.to * 1000).toString()).toBe(new Date(2026, 11, 21).toString());
      expect(barOf('dow', 1)).toBe(0); // Monday
      expect(barOf('dow', 0)).toBe(6); // Sunday last
      // A Sunday belongs to the week that began six days before.
      expect(formatDay(rangeOf('weekly', day('2026-12-20')).start)).toBe('2026-12-14');
    } finally {
      setWeekStart(0);
    }
    expect(barOf('dow', 0)).toBe(0);
  });
  it('finds the period before and counts days as the server does', () => {
    expect(formatDay(previousRange('monthly', rangeOf('monthly', day('2026-01-20'))).start)).toBe('2025-12-01');
    expect(formatDay(previousRange('weekly', rangeOf('weekly', day('2026-12-16'))).start)).toBe('2026-12-06');
    expect(formatDay(dayFromNumber(0))).toBe('1970-01-01');
    expect(dayNumber(day('2026-12-16'))).toBe(20803);
    expect(formatDay(dayFromNumber(dayNumber(day('2024-02-29'))))).toBe('2024-02-29');
  });
  it('gives a month its days and a year its twelve months', () => {
    expect(rangeOf('monthly', day('2024-02-10')).bars).toBe(29);
    const y = rangeOf('yearly', day('2026-07-04'));
    expect([y.bars, y.bucket]).toEqual([12, 'month']);
    expect(new Date(y.to * 1000).getFullYear()).toBe(2027);
  });
  it('maps days and months to bars from zero', () => {
    expect([barOf('hour', 0), barOf('dow', 6), barOf('dom', 1), barOf('month', 12)]).toEqual([0, 6, 0, 11]);
  });
  it('rejects impossible dates', () => {
    expect(parseDay('2026-02-30')).toBeNull();
    expect(parseDay('x')).toBeNull();
    expect(formatDay(day('2026-02-28'))).toBe('2026-02-28');
  });
});

describe('drill-down', () => {
  const first = day('2026-02-15');
  const last = day('2026-12-16');
  it('opens March from the year', () => {
    const t = drillTarget('yearly', rangeOf('yearly', last), 2, first, last);
    expect(t).toEqual({ g: 'monthly', day: day('2026-03-01') });
  });
  it('refuses months wholly outside the data and moves a partial one into it', () => {
    const r = rangeOf('yearly', last);
    expect(drillTarget('yearly', r, 0, first, last)).toBeNull();
    expect(drillTarget('yearly', r, 1, first, last)).toEqual({ g: 'monthly', day: first });
  });
  it('opens a weekday as a day and never drills from hours', () => {
    const r = rangeOf('weekly', day('2026-12-16'));
    expect(drillTarget('weekly', r, 1, first, last)).toEqual({ g: 'daily', day: day('2026-12-14') });
    expect(drillTarget('weekly', r, 5, first, last)).toBeNull(); // Friday is after today
    expect(drillTarget('daily', rangeOf('daily', last), 3, first, last)).toBeNull();
  });
  it('steps within the data only', () => {
    expect(stepRange('daily', last, 1, first, last)).toBeNull();
    expect(stepRange('monthly', day('2026-03-31'), -1, first, last)).toEqual(day('2026-02-28'));
    expect(stepRange('monthly', day('2026-02-20'), -1, first, last)).toBeNull();
  });
});
