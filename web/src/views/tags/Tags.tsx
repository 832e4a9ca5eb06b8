import { useState } from 'preact/hooks';
import { api } from '../../api/client';
import { errorText } from '../../lib/errors';
import type { Catalog, Dashboard } from '../../api/types';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { EntityChart } from '../../components/SeriesChart';
import { entityName } from '../../lib/names';
import { seriesColors, type ChartContext } from '../../lib/series';

// The colour a series shows, as the #rrggbb a colour field needs (automatic colours are custom
// properties of the theme).
function hexOf(color: string): string {
  let c = color;
  const v = /^var\((--[\w-]+)\)$/.exec(c);
  if (v) c = getComputedStyle(document.documentElement).getPropertyValue(v[1]).trim();
  if (/^#[0-9a-fA-F]{3}$/.test(c)) c = '#' + [...c.slice(1)].map((x) => x + x).join('');
  return /^#[0-9a-fA-F]{6}$/.test(c) ? c.toLowerCase() : '#888888';
}

export function Tags({ data, catalog, ctx, onEdited }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext; onEdited: () => void }) {
  const [hidden, setHidden] = useHidden('tags');
  const [error, setError] = useState('');
  const colors = catalog?.tag_colors ?? {};
  const summary = [...(data.tag_summary ?? [])].sort((a, b) => b.seconds - a.seconds || a.tag.localeCompare(b.tag));
  const palette = seriesColors('tag', summary.map((s) => ({ key: s.tag, own: colors[s.tag] })), catalog);
  const series = summary.map((s) => ({
    key: s.tag,
    name: s.tag === '' ? t('tags.untagged') : s.tag,
    color: palette.get(s.tag)!,
  }));
  const setColor = async (tag: string, color: string) => {
    setError('');
    try {
      await api.setTagColor(tag, color);
      onEdited();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const rows = summary.map((s, i) => ({
    key: s.tag,
    name: series[i].name,
    seconds: s.seconds,
    color: series[i].color,
    swatch:
      s.tag === '' ? undefined : (
        <input
          type="color"
          class="swatch-edit"
          aria-label={t('tags.color', { tag: s.tag })}
          title={t('tags.color', { tag: s.tag })}
          value={hexOf(series[i].color)}
          onChange={(e) => setColor(s.tag, (e.target as HTMLInputElement).value)}
        />
      ),
    tail:
      s.tag !== '' && colors[s.tag] ? (
        <button type="button" class="link small" onClick={() => setColor(s.tag, '')}>
          {t('tags.auto')}
        </button>
      ) : undefined,
    details: (data.tag_apps ?? [])
      .filter((a) => a.tag === s.tag)
      .sort((a, b) => b.seconds - a.seconds || a.app.localeCompare(b.app))
      .map((a) => ({ key: a.app, kind: a.kind, name: a.title || entityName(catalog, a.kind, a.app), seconds: a.seconds })),
  }));
  return (
    <>
      <EntityChart
        title={t('nav.tags')}
        total={data.total_seconds}
        series={series}
        seconds={new Map(summary.map((s) => [s.tag, s.seconds]))}
        bucketRows={(data.tag_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.tag, seconds: b.seconds }))}
        hidden={hidden}
        setHidden={setHidden}
        ctx={ctx}
      />
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <SeriesTable caption={t('nav.tags')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
