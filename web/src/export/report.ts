// What an export holds, whatever its format: the tables of one view and range, built from the
// dashboard's "all" answer, with the series the user has hidden left out of each table of their
// kind (hidden categories, tags, applications and websites). CSV, spreadsheet and PDF writers all
// read this one model, so the three files always agree.
import type { Catalog, Dashboard } from '../api/types';
import { t } from '../i18n';
import { formatDuration } from '../lib/format';
import { barLabels, barStart, periodTitle } from '../lib/labels';
import { barOf, formatDay, type Granularity, type Range } from '../lib/range';
import { categoryName, chartCategories } from '../lib/series';
import type { SeriesView } from '../lib/storage';

export type ExportView = 'overview' | 'categories' | 'tags' | 'apps' | 'websites';
export type ColumnKind = 'text' | 'seconds' | 'duration' | 'percent' | 'period';
// A bar's period: when it begins (local time) and how long it is, with the words the page shows
// for it. Text files and the PDF print the words; the spreadsheet writes a date cell, so that it
// sorts, filters and charts as a date.
export interface PeriodCell {
  start: Date;
  unit: 'hour' | 'day' | 'month';
  text: string;
}
export type Cell = string | number | PeriodCell;

export const cellText = (v: string | PeriodCell): string => (typeof v === 'string' ? v : v.text);

export interface Column {
  label: string;
  kind: ColumnKind;
}

export interface Table {
  title: string;
  columns: Column[];
  rows: Cell[][];
}

export interface Report {
  view: ExportView;
  title: string; // "Q9 — By App"
  period: string; // "Thursday, 17 December 2026"
  fileBase: string; // q9-apps-daily-2026-12-17
  byDimension: Table; // the view's own series, per bucket
  byCategory: Table; // the four categories per bucket
  categoryTotals: Table;
  tagTotals: Table;
  appTotals: Table;
  siteTotals: Table;
  // The table a view shows, which is what its CSV holds.
  viewTable: Table;
}

export interface ReportInput {
  view: ExportView;
  g: Granularity;
  range: Range;
  data: Dashboard;
  catalog: Catalog | null;
  hidden: Record<SeriesView, Set<string>>;
}

const byTime = <T,>(key: (x: T) => string) => (a: T & { seconds: number }, b: T & { seconds: number }) =>
  b.seconds - a.seconds || key(a).localeCompare(key(b));

function totalsColumns(first: Column[]): Column[] {
  return [...first, { label: t('export.seconds'), kind: 'seconds' }, { label: t('export.time'), kind: 'duration' }];
}

const text = (label: string): Column => ({ label, kind: 'text' });

export function buildReport(input: ReportInput): Report {
  const { view, g, range, data, hidden } = input;
  const unit: PeriodCell['unit'] = g === 'daily' ? 'hour' : g === 'yearly' ? 'month' : 'day';
  const bucketLabel = (b: number): PeriodCell => {
    const bar = barOf(range.bucket, b);
    return { start: barStart(g, range, bar), unit, text: barLabels(g, range, bar).long };
  };
  const period = (): Column => ({ label: t('export.period'), kind: 'period' });
  const hiddenCats = hidden.categories;
  const cats = chartCategories.filter((c) => !hiddenCats.has(c));

  // Categories per bucket, in the order of the chart's bars (a week from its first day).
  const bar = (b: number) => barOf(range.bucket, b);
  const bucketRows = [...(data.buckets ?? [])].sort((a, b) => bar(a.bucket) - bar(b.bucket));
  const byCategory: Table = {
    title: 'By category',
    columns: [period(), ...cats.map((c) => ({ label: categoryName(c), kind: 'seconds' as const })), { label: t('export.totalSeconds'), kind: 'seconds' }],
    rows: bucketRows.map((b) => [bucketLabel(b.bucket), ...cats.map((c) => b[c]), cats.reduce((a, c) => a + b[c], 0)]),
  };

  const catTotals = cats.map((c) => ({ c, seconds: bucketRows.reduce((a, b) => a + b[c], 0) }));
  const catSum = catTotals.reduce((a, x) => a + x.seconds, 0);
  const categoryTotals: Table = {
    title: t('export.categories'),
    columns: [...totalsColumns([text(t('export.category'))]), { label: t('export.share'), kind: 'percent' }],
    rows: catTotals.map((x) => [categoryName(x.c), x.seconds, formatDuration(x.seconds), catSum ? x.seconds / catSum : 0]),
  };

  const tags = (data.tag_summary ?? []).filter((s) => !hidden.tags.has(s.tag)).sort(byTime((s) => s.tag));
  const tagName = (tag: string) => (tag === '' ? t('tags.untagged') : tag);
  const tagTotals: Table = {
    title: t('export.tags'),
    columns: totalsColumns([text(t('export.tag'))]),
    rows: tags.map((s) => [tagName(s.tag), s.seconds, formatDuration(s.seconds)]),
  };

  const apps = (data.summary ?? []).filter((s) => !hidden.apps.has(s.app)).sort(byTime((s) => s.app));
  const appTotals: Table = {
    title: t('export.apps'),
    columns: totalsColumns([text(t('export.application')), text(t('export.name')), text(t('export.category')), text(t('export.tag'))]),
    rows: apps.map((s) => [s.title || s.app, s.app, categoryName(s.category), s.tag, s.seconds, formatDuration(s.seconds)]),
  };

  const sites = (data.website_summary ?? []).filter((s) => !hidden.hosts.has(s.host)).sort(byTime((s) => s.host));
  const siteTotals: Table = {
    title: t('export.sites'),
    columns: totalsColumns([text(t('export.website')), text(t('export.host')), text(t('export.category')), text(t('export.tag'))]),
    rows: sites.map((s) => [s.title || s.host, s.host, categoryName(s.category), s.tag, s.seconds, formatDuration(s.seconds)]),
  };

  // The view's own series per bucket, largest series first within a bucket.
  const dimension = (label: string, rows: { bucket: number; name: string; seconds: number }[]): Table => ({
    title: 'By dimension',
    columns: [period(), text(label), { label: t('export.seconds'), kind: 'seconds' }, { label: t('export.time'), kind: 'duration' }],
    rows: rows
      .filter((r) => r.seconds > 0)
      .sort((a, b) => bar(a.bucket) - bar(b.bucket) || b.seconds - a.seconds || a.name.localeCompare(b.name))
      .map((r) => [bucketLabel(r.bucket), r.name, r.seconds, formatDuration(r.seconds)]),
  });
  const appTitle = new Map((data.apps ?? []).map((a) => [a.name, a.title || a.name]));
  const siteTitle = new Map((data.websites ?? []).map((w) => [w.host, w.title || w.host]));
  let byDimension: Table;
  let viewTable: Table;
  switch (view) {
    case 'tags':
      byDimension = dimension(
        t('export.tag'),
        (data.tag_buckets ?? []).filter((b) => !hidden.tags.has(b.tag)).map((b) => ({ bucket: b.bucket, name: tagName(b.tag), seconds: b.seconds })),
      );
      viewTable = tagTotals;
      break;
    case 'apps':
      byDimension = dimension(
        t('export.application'),
        (data.app_buckets ?? []).filter((b) => !hidden.apps.has(b.app)).map((b) => ({ bucket: b.bucket, name: appTitle.get(b.app) ?? b.app, seconds: b.seconds })),
      );
      viewTable = appTotals;
      break;
    case 'websites':
      byDimension = dimension(
        t('export.website'),
        (data.website_buckets ?? []).filter((b) => !hidden.hosts.has(b.host)).map((b) => ({ bucket: b.bucket, name: siteTitle.get(b.host) ?? b.host, seconds: b.seconds })),
      );
      viewTable = siteTotals;
      break;
    default:
      byDimension = dimension(
        t('export.category'),
        bucketRows.flatMap((b) => cats.map((c) => ({ bucket: b.bucket, name: categoryName(c), seconds: b[c] }))),
      );
      viewTable = categoryTotals;
  }

  return {
    view,
    title: `Q9 — ${t(('nav.' + view) as 'nav.apps')}`,
    period: periodTitle(g, range),
    fileBase: `q9-${view}-${g}-${formatDay(range.start)}`,
    byDimension,
    byCategory,
    categoryTotals,
    tagTotals,
    appTotals,
    siteTotals,
    viewTable,
  };
}
