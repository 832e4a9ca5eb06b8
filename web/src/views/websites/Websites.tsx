import { useState } from 'preact/hooks';
import { api, ApiError } from '../../api/client';
import type { Catalog, Dashboard } from '../../api/types';
import { t } from '../../i18n';
import { SeriesTable, useHidden } from '../../components/SeriesTable';
import { EntityChart } from '../../components/SeriesChart';
import { seriesColors, type ChartContext } from '../../lib/series';
import { ExtensionOffer } from '../../components/ExtensionOffer';

// The extension counts as delivering when it was heard from within three days.
const EXTENSION_FRESH = 259200;

export function Websites({ data, catalog, ctx, onEdited }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext; onEdited: () => void }) {
  const [hidden, setHidden] = useHidden('hosts');
  const summary = [...(data.website_summary ?? [])].sort((a, b) => b.seconds - a.seconds || a.host.localeCompare(b.host));
  const colors = seriesColors('website', summary.map((s) => ({ key: s.host, own: s.color })), catalog);
  const series = summary.map((s) => ({ key: s.host, name: s.title || s.host, color: colors.get(s.host)! }));
  const rows = summary.map((s, i) => ({ key: s.host, name: series[i].name, seconds: s.seconds, color: series[i].color }));

  const seen = data.extension_seen_at ?? catalog?.extension_seen_at ?? null;
  const extensionFresh = seen !== null && Date.now() / 1000 - seen < EXTENSION_FRESH;
  const delivering = extensionFresh || !!catalog?.native_browser_active;
  return (
    <>
      {catalog && !delivering && <TrackingNotice catalog={catalog} onEdited={onEdited} />}
      <EntityChart
        title={t('nav.websites')}
        total={data.total_seconds}
        series={series}
        seconds={new Map(summary.map((s) => [s.host, s.seconds]))}
        bucketRows={(data.website_buckets ?? []).map((b) => ({ bucket: b.bucket, key: b.host, seconds: b.seconds }))}
        hidden={hidden}
        setHidden={setHidden}
        ctx={ctx}
      />
      <SeriesTable caption={t('nav.websites')} rows={rows} hidden={hidden} onHidden={setHidden} />
    </>
  );
}

// On this platform the action switches native tracking on through the settings route, which asks
// the desktop to turn its accessibility interface on.
function TrackingNotice({ catalog, onEdited }: { catalog: Catalog; onEdited: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const waiting = catalog.native_browser_sampling && catalog.native_browser_blocked;
  return (
    <section class="notice" aria-labelledby="track-h">
      <h2 id="track-h">{t('sites.noticeTitle')}</h2>
      <p>{t('sites.noticeBody')}</p>
      {waiting && <p class="muted">{t('sites.waiting')}</p>}
      {catalog.native_browser_supported && (
        <button
          type="button"
          class="primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            setError('');
            try {
              // Switching it on (again) also asks the desktop to turn its accessibility interface on.
              await api.setNativeBrowserSampling(true);
              onEdited();
            } catch (e) {
              setError(t('state.error', { status: e instanceof ApiError ? e.status : 0 }));
            } finally {
              setBusy(false);
            }
          }}
        >
          {busy ? t('sites.enabling') : waiting ? t('sites.grant') : t('sites.enable')}
        </button>
      )}
      {error && <p role="alert">{error}</p>}
      <details class="offer">
        <summary>{t('ext.get')}</summary>
        <ExtensionOffer />
      </details>
    </section>
  );
}
