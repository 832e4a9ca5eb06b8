// Durations as the tracker's notifications write them (45s, 12m, 1h 5m), and the productivity
// score of the overview.
import type { BucketSummary } from '../api/types';

export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s - 3600 * h) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

// The precise variant: the leftover seconds follow when a duration of a minute or more is not a
// whole minute (1h 5m 7s).
export function formatDurationPrecise(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const base = formatDuration(s);
  return s >= 60 && s % 60 !== 0 ? `${base} ${s % 60}s` : base;
}

export interface CategoryTotals {
  productive: number;
  neutral: number;
  distracting: number;
  personal: number;
}

export function totalsOf(buckets: BucketSummary[] | undefined): CategoryTotals {
  const t = { productive: 0, neutral: 0, distracting: 0, personal: 0 };
  for (const b of buckets ?? []) {
    t.productive += b.productive;
    t.neutral += b.neutral;
    t.distracting += b.distracting;
    t.personal += b.personal;
  }
  return t;
}

// (productive + neutral / 2) / (productive + neutral + distracting) as a whole percentage;
// personal time is not work and is left out. null when there is no work time to score.
export function productivityScore(t: CategoryTotals): number | null {
  const work = t.productive + t.neutral + t.distracting;
  if (work <= 0) return null;
  return Math.round(((t.productive + t.neutral / 2) / work) * 100);
}
