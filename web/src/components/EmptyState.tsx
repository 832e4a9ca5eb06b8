// What a view says when its range holds no time: that tracking does not work and why (from the
// health report), that nothing was recorded yet, or that this period is empty.
import { useContext } from 'preact/hooks';
import { t } from '../i18n';
import { samplingFails, StatusContext } from '../lib/status';

export function EmptyState() {
  const { catalog, health } = useContext(StatusContext);
  if (samplingFails(health)) {
    return (
      <div class="empty" role="status">
        <p>
          <strong>{t('empty.notTracking')}</strong>
        </p>
        <p class="muted">{t('empty.notTrackingWhat')}</p>
      </div>
    );
  }
  if (catalog && catalog.data_from === null) {
    return (
      <div class="empty" role="status">
        <p>
          <strong>{t('empty.nothingYet')}</strong>
        </p>
        <p class="muted">{t('empty.nothingYetWhat')}</p>
      </div>
    );
  }
  return (
    <div class="empty" role="status">
      <p>{t('empty.range')}</p>
    </div>
  );
}

// The notice at the top of every page while the tracker cannot sample, with the reason it gave.
export function TrackingBanner() {
  const { health } = useContext(StatusContext);
  if (!samplingFails(health)) return null;
  return (
    <div class="banner" role="status">
      <span>
        <strong>{t('notice.notTracking')}</strong> {t('empty.notTrackingWhat')}
        {health?.sampling_error && <span class="muted small"> ({health.sampling_error})</span>}
      </span>
    </div>
  );
}
