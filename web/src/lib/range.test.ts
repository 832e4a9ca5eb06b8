import { describe, expect, it } from 'vitest';
import { barOf, drillTarget, formatDay, parseDay, rangeOf, stepRange } from './range';

const day = (t: string) => parseDay(t)!;

describe('ranges', () => {
  it('runs a week from the Sunday on or before the date to the next Sunday', () => {
    const r = rangeOf('weekly', day('2026-12-16')); // a Wednesday
    expect(new Date(r.from * 1000).toString()).toBe(new Date(2026, 11, 13).toString());
    expect(new Date(r.to * 1000).toString()).toBe(new Date(2026, 11, 20).toString());
    expect(r.bucket).toBe('dow');
    expect(r.bars).toBe(7);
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
