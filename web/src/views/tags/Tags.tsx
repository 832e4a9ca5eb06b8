import { useState } from 'preact/hooks';
import { api, ApiError } from '../../api/client';
import type { Catalog, Dashboard } from '../../api/types';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { StackedBars } from '../../components/StackedBars';
import { entityName } from '../../lib/names';
import { paletteColor, seriesBars, type ChartContext } from '../../lib/series';
import { TotalLine } from '../common';

export function Tags({ data, catalog, ctx, onEdited }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext; onEdited: () => void }) {
  const [hidden, setHidden] = useHidden('tags');
  const [error, setError] = useState('');
  const colors = catalog?.tag_colors ?? {};
  const summary = [...(data.tag_summary ?? [])].sort((a, b) => b.seconds - a.seconds || a.tag.localeCompare(b.tag));
  const series = summary.map((s, i) => ({
    key: s.tag,
    name: s.tag === '' ? t('tags.untagged') : s.tag,
    color: colors[s.tag] || paletteColor(i),
  }));
  const setColor = async (tag: string, color: string) => {
    setError('');
    try {
      await api.setTagColor(tag, color);
      onEdited();
    } catch (e) {
      setError(t('state.error', { status: e instanceof ApiError ? e.status : 0 }));
    }
  };
  const rows = summary.map((s, i) => ({
    key: s.tag,
    name: series[i].name,
    seconds: s.seconds,
    color: series[i].color,
    tail:
      s.tag === '' ? undefined : (
        <span class="color-edit">
          <input
            type="color"
            aria-label={t('tags.color', { tag: s.tag })}
            value={/^#[0-9a-fA-F]{6}$/.test(colors[s.tag] ?? '') ? colors[s.tag] : '#888888'}
            onChange={(e) => setColor(s.tag, (e.target as HTMLInputElement).value)}
          />
          {colors[s.tag] && (
            <button type="button" class="link small" onClick={() => setColor(s.tag, '')}>
              {t('tags.auto')}
            </button>
          )}
        </span>
      ),
    details: (data.tag_apps ?? [])
      .filter((a) => a.tag === s.tag)
      .sort((a, b) => b.seconds - a.seconds || a.app.localeCompare(b.app))
      .map((a) => ({ key: a.app, kind: a.kind, name: a.title || entityName(catalog, a.kind, a.app), seconds: a.seconds })),
  }));
  const total = summary.reduce((a, s) => a + s.seconds, 0);
  return (
    <>
      <section class="card chart-card" aria-labelledby="chart-h">
        <h2 id="chart-h">{t('nav.tags')}</h2>
        <TotalLine seconds={total} />
        <StackedBars
          title={t('nav.tags')}
          bars={seriesBars(ctx, (data.tag_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.tag, seconds: b.seconds })), series, hidden)}
        />
      </section>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <SeriesTable caption={t('nav.tags')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
