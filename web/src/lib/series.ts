// Turning bucket rows into chart bars: the category bars of the overview, and per-series bars
// (tags, apps, websites) where the largest visible series get their own colour and the rest
// share one "other" segment, so a bar never turns into a hundred slivers.
import type { BucketSummary, Catalog, Category } from '../api/types';
import { t } from '../i18n';
import type { Bar, Segment } from '../components/StackedBars';
import { assignColors, nameHash, paletteVar } from './colors';
import { barLabels, dayTitle } from './labels';
import { barOf, drillTarget, type Day, type Granularity, type Range } from './range';

export const chartCategories = ['productive', 'neutral', 'distracting', 'personal'] as const;

export function categoryColor(c: Category | string): string {
  return `var(--cat-${c})`;
}

export function categoryName(c: Category | string): string {
  return t(('cat.' + c) as 'cat.productive');
}

// The automatic colour an entity has where no chart is drawn around it (the settings lists): its
// colour in the catalogue, the same as in the charts.
export function derivedColor(kind: ColorKind, key: string, catalog: Catalog | null): string {
  return (catalog && catalogColors(kind, catalog).get(key)) || paletteVar(nameHash(kind + '\u0000' + key));
}

export type ColorKind = 'app' | 'website' | 'tag';

// Colours are handed out over the whole catalogue of a kind, so an entity has the same colour in
// every view and range whatever else the range holds; they change only when the catalogue does.
const catalogued = new WeakMap<Catalog, Map<string, Map<string, string>>>();

function catalogColors(kind: ColorKind, catalog: Catalog): Map<string, string> {
  let byKind = catalogued.get(catalog);
  if (!byKind) catalogued.set(catalog, (byKind = new Map()));
  const theme = typeof document !== 'undefined' ? document.documentElement.dataset.theme ?? '' : '';
  const id = kind + '/' + theme;
  let colors = byKind.get(id);
  if (colors) return colors;
  let entities: { key: string; own?: string }[];
  if (kind === 'app') entities = catalog.apps.map((a) => ({ key: a.name, own: a.color }));
  else if (kind === 'website') entities = catalog.websites.map((w) => ({ key: w.host, own: w.color }));
  else {
    const tags = new Set<string>(['', ...Object.keys(catalog.tag_colors)]);
    for (const a of catalog.apps) tags.add(a.tag);
    for (const w of catalog.websites) tags.add(w.tag);
    entities = [...tags].map((tag) => ({ key: tag, own: catalog.tag_colors[tag] }));
  }
  colors = assignColors(kind, entities);
  byKind.set(id, colors);
  return colors;
}

// The colours of a view's series: the catalogue's colour of each, or (for what the catalogue
// does not know yet) a colour handed out among the series themselves.
export function seriesColors(kind: ColorKind, rows: { key: string; own?: string }[], catalog: Catalog | null): Map<string, string> {
  const known = catalog ? catalogColors(kind, catalog) : new Map<string, string>();
  const out = new Map<string, string>();
  const rest: { key: string; own?: string }[] = [];
  for (const r of rows) {
    const c = known.get(r.key);
    if (c) out.set(r.key, c);
    else rest.push(r);
  }
  for (const [key, c] of assignColors(kind, rest)) out.set(key, c);
  return out;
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

// Series drawn in their own colour before the rest share one "other" segment.
export const OWN_SEGMENTS = 16;

// The series a chart draws in their own colour: the largest visible ones.
export function drawnSeries(series: SeriesInfo[], hidden: Set<string>): SeriesInfo[] {
  return series.filter((s) => !hidden.has(s.key)).slice(0, OWN_SEGMENTS);
}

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
