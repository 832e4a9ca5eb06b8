// The debug section: the tracker's latest raw samples and this hour's totals, re-read every five
// seconds, with how long ago the last read was.
import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from '../../api/client';
import type { DebugRecent } from '../../api/types';
import { t } from '../../i18n';
import { formatDurationPrecise } from '../../lib/format';

const REFRESH_MS = 5000;

export function Debug() {
  const [data, setData] = useState<DebugRecent | null>(null);
  const [at, setAt] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [error, setError] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    const load = () =>
      api.debugRecent().then(
        (d) => {
          if (!live) return;
          setData(d);
          setAt(Date.now());
          setError(null);
        },
        (e) => live && setError(e instanceof ApiError ? e.status : 0),
      );
    load();
    const id = setInterval(() => {
      if (document.visibilityState !== 'hidden') load();
    }, REFRESH_MS);
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      live = false;
      clearInterval(id);
      clearInterval(clock);
    };
  }, []);
  if (!data) return error !== null ? <p class="error" role="alert">{t('state.error', { status: error })}</p> : <p class="muted">{t('state.loading')}</p>;
  const table = (caption: string, head: string[], rows: string[][]) => (
    <section class="card">
      <h2>{caption}</h2>
      {rows.length === 0 ? (
        <p class="muted">{t('debug.none')}</p>
      ) : (
        <table>
          <thead>
            <tr>
              {head.map((h) => (
                <th scope="col">{h}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr>
                {r.map((c) => (
                  <td>{c}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
  return (
    <div class="debug">
      <p class="muted" aria-live="off">
        {t('debug.refreshed', { seconds: Math.max(0, Math.round((now - at) / 1000)) })}
      </p>
      <div class="debug-grid">
        {table(t('debug.title'), [t('debug.when'), t('debug.app')], data.samples.map((s) => [s.time, s.app]))}
        {table(t('debug.websiteSamples'), [t('debug.when'), t('debug.website'), t('debug.app')], data.website_samples.map((s) => [s.time, s.website, s.app]))}
        {table(t('debug.appTotals'), [t('debug.app'), t('list.time')], data.app_totals.map((s) => [s.name, formatDurationPrecise(s.seconds)]))}
        {table(t('debug.websiteTotals'), [t('debug.website'), t('list.time')], data.website_totals.map((s) => [s.name, formatDurationPrecise(s.seconds)]))}
      </div>
    </div>
  );
}
