import type { Catalog, Dashboard } from '../../api/types';
import { api } from '../../api/client';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { StackedBars } from '../../components/StackedBars';
import { paletteColor, seriesBars, type ChartContext } from '../../lib/series';
import { TotalLine } from '../common';

export function Apps({ data, catalog, ctx }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext }) {
  const [hidden, setHidden] = useHidden('apps');
  const withIcon = new Set((catalog?.apps ?? []).filter((a) => a.has_icon).map((a) => a.name));
  const summary = [...(data.summary ?? [])].sort((a, b) => b.seconds - a.seconds || a.app.localeCompare(b.app));
  const series = summary.map((s, i) => ({ key: s.app, name: s.title || s.app, color: s.color || paletteColor(i) }));
  const rows = summary.map((s, i) => ({
    key: s.app,
    name: series[i].name,
    seconds: s.seconds,
    color: series[i].color,
    lead: withIcon.has(s.app) ? <img class="app-icon" src={api.appIconURL(s.app)} alt="" width={18} height={18} loading="lazy" /> : undefined,
  }));
  const total = summary.reduce((a, s) => a + s.seconds, 0);
  return (
    <>
      <section class="card chart-card" aria-labelledby="chart-h">
        <h2 id="chart-h">{t('nav.apps')}</h2>
        <TotalLine seconds={total} />
        <StackedBars
          title={t('nav.apps')}
          bars={seriesBars(ctx, (data.app_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.app, seconds: b.seconds })), series, hidden)}
        />
      </section>
      <SeriesTable caption={t('nav.apps')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
