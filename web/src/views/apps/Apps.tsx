import type { Catalog, Dashboard } from '../../api/types';
import { api } from '../../api/client';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { SeriesChart } from '../../components/SeriesChart';
import { drawnSeries, seriesBars, seriesColors, type ChartContext } from '../../lib/series';

export function Apps({ data, catalog, ctx }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext }) {
  const [hidden, setHidden] = useHidden('apps');
  const withIcon = new Set((catalog?.apps ?? []).filter((a) => a.has_icon).map((a) => a.name));
  const summary = [...(data.summary ?? [])].sort((a, b) => b.seconds - a.seconds || a.app.localeCompare(b.app));
  const colors = seriesColors('app', summary.map((s) => ({ key: s.app, own: s.color })), catalog);
  const series = summary.map((s) => ({ key: s.app, name: s.title || s.app, color: colors.get(s.app)! }));
  const rows = summary.map((s, i) => ({
    key: s.app,
    name: series[i].name,
    seconds: s.seconds,
    color: series[i].color,
    lead: withIcon.has(s.app) ? <img class="app-icon" src={api.appIconURL(s.app)} alt="" width={18} height={18} loading="lazy" /> : undefined,
  }));
  const shown = summary.filter((s) => !hidden.has(s.app)).reduce((a, s) => a + s.seconds, 0);
  const bucketRows = (data.app_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.app, seconds: b.seconds }));
  return (
    <>
      <SeriesChart
        title={t('nav.apps')}
        total={data.total_seconds ?? shown}
        shown={shown}
        hiddenNames={series.filter((s) => hidden.has(s.key)).map((s) => s.name)}
        onShowAll={() => setHidden(new Set())}
        legend={drawnSeries(series, hidden)}
        bars={(only) => seriesBars(ctx, bucketRows, series, only ? new Set(series.map((s) => s.key).filter((k) => k !== only)) : hidden)}
      />
      <SeriesTable caption={t('nav.apps')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
