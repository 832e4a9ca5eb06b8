import { describe, expect, it } from 'vitest';
import { formatDuration, formatDurationPrecise, productivityScore } from './format';

describe('durations', () => {
  it.each([
    [0, '0s', '0s'],
    [45, '45s', '45s'],
    [60, '1m', '1m'],
    [720, '12m', '12m'],
    [3600, '1h 0m', '1h 0m'],
    [3907, '1h 5m', '1h 5m 7s'],
    [7500, '2h 5m', '2h 5m'],
  ])('%i seconds', (s, short, precise) => {
    expect(formatDuration(s)).toBe(short);
    expect(formatDurationPrecise(s)).toBe(precise);
  });
});

describe('productivity score', () => {
  it('weighs neutral time by half and leaves personal time out', () => {
    expect(productivityScore({ productive: 3600, neutral: 3600, distracting: 0, personal: 9999 })).toBe(75);
    expect(productivityScore({ productive: 1, neutral: 0, distracting: 2, personal: 0 })).toBe(33);
  });
  it('has no score without work time', () => {
    expect(productivityScore({ productive: 0, neutral: 0, distracting: 0, personal: 3600 })).toBeNull();
  });
});
