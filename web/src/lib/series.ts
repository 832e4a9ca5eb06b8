// Turning bucket rows into chart bars: the category bars of the overview, and per-series bars
// (tags, apps, websites) where the largest visible series get their own colour and the rest
// share one "other" segment, so a bar never turns into a hundred slivers.
import type { BucketSummary, Category } from '../api/types';
import { t } from '../i18n';
import type { Bar, Segment } from '../components/StackedBars';
import { barLabels, dayTitle } from './labels';
import { barOf, drillTarget, type Day, type Granularity, type Range } from './range';

export const chartCategories = ['productive', 'neutral', 'distracting', 'personal'] as const;

export function categoryColor(c: Category | string): string {
  return `var(--cat-${c})`;
}

export function categoryName(c: Category | string): string {
  return t(('cat.' + c) as 'cat.productive');
}

// The automatic colour of the n-th series.
export function paletteColor(n: number): string {
  return `var(--s${n % 12})`;
}

export interface ChartContext {
  g: Granularity;
  range: Range;
  first: Day;
  last: Day;
  go: (g: Granularity, day: Day) => void;
}

function emptyBars(ctx: ChartContext): Bar[] {
  const bars: Bar[] = [];
  for (let i = 0; i < ctx.range.bars; i++) {
    const { short, long } = barLabels(ctx.g, ctx.range, i);
    const target = drillTarget(ctx.g, ctx.range, i, ctx.first, ctx.last);
    bars.push({
      short,
      long,
      segments: [],
      drill: target ? { label: dayTitle(target.g, target.day), go: () => ctx.go(target.g, target.day) } : null,
      refused: !target && ctx.g !== 'daily',
    });
  }
  return bars;
}

export function categoryBars(ctx: ChartContext, buckets: BucketSummary[] | undefined, hidden?: Set<string>): Bar[] {
  const bars = emptyBars(ctx);
  for (const b of buckets ?? []) {
    const bar = bars[barOf(ctx.range.bucket, b.bucket)];
    if (!bar) continue;
    for (const c of chartCategories) {
      if (hidden?.has(c) || !b[c]) continue;
      bar.segments.push({ key: c, name: categoryName(c), value: b[c], color: categoryColor(c) });
    }
  }
  return bars;
}

export interface SeriesInfo {
  key: string;
  name: string;
  color: string;
}

const OWN_SEGMENTS = 10;

export function seriesBars(
  ctx: ChartContext,
  rows: { bucket: number; key: string; seconds: number }[],
  series: SeriesInfo[], // ordered largest first
  hidden: Set<string>,
): Bar[] {
  const bars = emptyBars(ctx);
  const visible = series.filter((s) => !hidden.has(s.key));
  const own = new Map(visible.slice(0, OWN_SEGMENTS).map((s, i) => [s.key, { s, i }]));
  const rest = new Set(visible.slice(OWN_SEGMENTS).map((s) => s.key));
  const perBar: Map<string, number>[] = bars.map(() => new Map());
  for (const r of rows) {
    const i = barOf(ctx.range.bucket, r.bucket);
    if (!bars[i]) continue;
    const key = own.has(r.key) ? r.key : rest.has(r.key) ? '\u0000other' : null;
    if (key === null) continue;
    perBar[i].set(key, (perBar[i].get(key) ?? 0) + r.seconds);
  }
  bars.forEach((bar, i) => {
    const segs: Segment[] = [];
    for (const [key, { s }] of own) {
      const v = perBar[i].get(key);
      if (v) segs.push({ key, name: s.name, value: v, color: s.color });
    }
    const other = perBar[i].get('\u0000other');
    if (other) segs.push({ key: '\u0000other', name: t('series.other'), value: other, color: 'var(--other)' });
    bar.segments = segs;
  });
  return bars;
}
