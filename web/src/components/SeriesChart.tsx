// A view's chart card: its heading, the range's tracked time (the same number in every view), a
// line that says which series are hidden with one click to show them all, the bars, and a legend
// whose entries isolate one series in the chart. An empty range shows what to do instead of bare
// axes.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { formatDuration, formatDurationPrecise } from '../lib/format';
import { drawnSeries, seriesBars, type ChartContext, type SeriesInfo } from '../lib/series';
import { EmptyState } from './EmptyState';
import { StackedBars, type Bar } from './StackedBars';

export function SeriesChart({
  title,
  total,
  shown,
  hiddenNames,
  onShowAll,
  legend,
  bars,
  children,
}: {
  title: string;
  total: number; // the range's tracked time
  shown?: number; // what the chart's series add up to, when that differs (hidden series, websites)
  hiddenNames: string[];
  onShowAll: () => void;
  legend: SeriesInfo[]; // the series drawn in their own colour, largest first
  bars: (isolated: string | null) => Bar[];
  children?: ComponentChildren; // under the headline
}) {
  const [isolated, setIsolated] = useState<string | null>(null);
  const only = isolated && legend.some((s) => s.key === isolated) ? isolated : null;
  return (
    <section class="card chart-card" aria-labelledby="chart-h">
      <h2 id="chart-h">{title}</h2>
      <TotalLine seconds={total} shown={shown} />
      {children}
      {hiddenNames.length > 0 && <HiddenNote names={hiddenNames} onShowAll={onShowAll} where="chart" />}
      {total === 0 && (shown ?? 0) === 0 ? (
        <EmptyState />
      ) : (
        <>
          <StackedBars title={title} bars={bars(only)} />
          {legend.length > 1 && (
            <ul class="chart-legend" aria-label={t('legend.label', { chart: title })}>
              {legend.map((s) => (
                <li key={s.key}>
                  <button type="button" aria-pressed={only === s.key} onClick={() => setIsolated(only === s.key ? null : s.key)}>
                    <span class="swatch" style={{ background: s.color }} aria-hidden="true" />
                    {s.name}
                  </button>
                </li>
              ))}
              {only && (
                <li>
                  <button type="button" class="link" onClick={() => setIsolated(null)}>
                    {t('legend.all')}
                  </button>
                </li>
              )}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

// The headline: the range's tracked time, and beside it what the chart shows when that is less.
export function TotalLine({ seconds, shown }: { seconds: number; shown?: number }) {
  return (
    <p class="total-line">
      <span class="muted">{t('total.tracked')}: </span>
      <strong data-total={seconds} title={formatDurationPrecise(seconds)}>
        {formatDuration(seconds)}
      </strong>
      {shown !== undefined && shown !== seconds && (
        <span class="muted">
          {' · '}
          {t('total.shown', { time: formatDuration(shown) })}
        </span>
      )}
    </p>
  );
}

// Says what is hidden (from the chart and from the exports alike), with one click to show all.
export function HiddenNote({ names, onShowAll, where }: { names: string[]; onShowAll: () => void; where: 'chart' | 'export' }) {
  const list = names.length > 4 ? t('hidden.more', { names: names.slice(0, 3).join(', '), count: names.length - 3 }) : names.join(', ');
  return (
    <p class="hidden-note small" role="status">
      <span>{where === 'chart' ? t('hidden.chart', { names: list }) : t('hidden.export', { names: list })}</span>{' '}
      <button type="button" class="link small" onClick={onShowAll}>
        {t('series.showAll')}
      </button>
    </p>
  );
}

// The chart of a view whose series are entities (tags, applications, websites): their bucket
// rows drawn with the largest visible series in their own colour, a legend entry each.
export function EntityChart({
  title,
  total,
  series,
  seconds,
  bucketRows,
  hidden,
  setHidden,
  ctx,
}: {
  title: string;
  total: number | undefined;
  series: SeriesInfo[];
  seconds: Map<string, number>; // each series' time in the range
  bucketRows: { bucket: number; key: string; seconds: number }[];
  hidden: Set<string>;
  setHidden: (next: Set<string>) => void;
  ctx: ChartContext;
}) {
  const shown = series.filter((s) => !hidden.has(s.key)).reduce((a, s) => a + (seconds.get(s.key) ?? 0), 0);
  return (
    <SeriesChart
      title={title}
      total={total ?? shown}
      shown={shown}
      hiddenNames={series.filter((s) => hidden.has(s.key)).map((s) => s.name)}
      onShowAll={() => setHidden(new Set())}
      legend={drawnSeries(series, hidden)}
      bars={(only) => seriesBars(ctx, bucketRows, series, only !== null ? new Set(series.map((s) => s.key).filter((k) => k !== only)) : hidden)}
    />
  );
}
