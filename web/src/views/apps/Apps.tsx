import type { Catalog, Dashboard } from '../../api/types';
import { api } from '../../api/client';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { EntityChart } from '../../components/SeriesChart';
import { seriesColors, type ChartContext } from '../../lib/series';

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
  return (
    <>
      <EntityChart
        title={t('nav.apps')}
        total={data.total_seconds}
        series={series}
        seconds={new Map(summary.map((s) => [s.app, s.seconds]))}
        bucketRows={(data.app_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.app, seconds: b.seconds }))}
        hidden={hidden}
        setHidden={setHidden}
        ctx={ctx}
      />
      <SeriesTable caption={t('nav.apps')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
