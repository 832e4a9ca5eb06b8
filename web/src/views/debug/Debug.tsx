import { t } from '../../i18n';

export function Debug() {
  return (
    <section class="card">
      <h2>{t('debug.title')}</h2>
      <p class="muted">{t('settings.later')}</p>
    </section>
  );
}
