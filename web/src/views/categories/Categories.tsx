import type { Catalog, Dashboard } from '../../api/types';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { SeriesChart } from '../../components/SeriesChart';
import { entityName } from '../../lib/names';
import { categoryBars, categoryColor, categoryName, chartCategories, type ChartContext } from '../../lib/series';

export function Categories({ data, catalog, ctx }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext }) {
  const [hidden, setHidden] = useHidden('categories');
  const entities = new Map<string, Map<string, { kind: string; name: string; seconds: number }>>();
  for (const e of data.entity_category_buckets ?? []) {
    let m = entities.get(e.category);
    if (!m) entities.set(e.category, (m = new Map()));
    const k = e.kind + '\u0000' + e.name;
    const cur = m.get(k) ?? { kind: e.kind, name: e.name, seconds: 0 };
    cur.seconds += e.seconds;
    m.set(k, cur);
  }
  const rows = chartCategories.map((c) => {
    const seconds = (data.buckets ?? []).reduce((a, b) => a + b[c], 0);
    const details = [...(entities.get(c)?.values() ?? [])]
      .sort((a, b) => b.seconds - a.seconds || a.name.localeCompare(b.name))
      .map((d) => ({ key: d.name, kind: d.kind, name: entityName(catalog, d.kind, d.name), seconds: d.seconds }));
    return { key: c, name: categoryName(c), seconds, color: categoryColor(c), details };
  });
  const shown = rows.filter((r) => !hidden.has(r.key)).reduce((a, r) => a + r.seconds, 0);
  const series = rows.filter((r) => r.seconds > 0).map((r) => ({ key: r.key, name: r.name, color: r.color }));
  return (
    <>
      <SeriesChart
        title={t('chart.activity')}
        total={data.total_seconds ?? shown}
        shown={shown}
        hiddenNames={rows.filter((r) => hidden.has(r.key)).map((r) => r.name)}
        onShowAll={() => setHidden(new Set())}
        legend={series.filter((s) => !hidden.has(s.key))}
        bars={(only) => categoryBars(ctx, data.buckets, only !== null ? new Set(chartCategories.filter((c) => c !== only)) : hidden)}
      />
      <SeriesTable caption={t('nav.categories')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}
