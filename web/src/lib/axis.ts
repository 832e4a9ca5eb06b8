// The time axis of the bar charts: a step a person reads at a glance (5m, 1h, 6h, 10h, 50h, …)
// that leaves at most four gridlines, and labels that say "0" at the baseline and whole hours as
// "12h".
import { formatDuration } from './format';

const STEPS = [
  60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 72000, 90000, 180000, 360000, 720000, 900000,
  1800000, 3600000, 7200000, 9000000, 18000000, 36000000,
];

export function niceStep(max: number): number {
  for (const s of STEPS) if (max / s <= 4) return s;
  return Math.ceil(max / 4 / 36000000) * 36000000;
}

export function axisLabel(v: number): string {
  if (v <= 0) return '0';
  return v >= 3600 && v % 3600 === 0 ? `${v / 3600}h` : formatDuration(v);
}
