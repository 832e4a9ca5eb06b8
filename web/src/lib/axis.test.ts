import { describe, expect, it } from 'vitest';
import { axisLabel, niceStep } from './axis';

describe('the time axis', () => {
  it('reads 0 at the baseline and whole hours as hours', () => {
    expect(axisLabel(0)).toBe('0');
    expect(axisLabel(300)).toBe('5m');
    expect(axisLabel(7200)).toBe('2h');
    expect(axisLabel(180000)).toBe('50h');
  });
  it.each([
    [50, 60],
    [3600, 900],
    [12 * 3600, 10800],
    [30 * 3600, 43200],
    [170 * 3600, 180000],
    [400 * 3600, 360000],
    [2000 * 3600, 1800000],
  ])('a maximum of %i s is cut into steps of %i s, never odd ones like 48 h', (max, step) => {
    expect(niceStep(max)).toBe(step);
    expect(max / niceStep(max)).toBeLessThanOrEqual(4);
    expect(niceStep(max)).not.toBe(172800);
  });
});
