// The Q9 browser extension on offer: the two builds the tracker serves from its own files, and how
// to load each into its browser. Shown in the website notice and in the settings.
import { useId } from 'preact/hooks';
import { t } from '../i18n';

export const EXTENSION_FILES = {
  chromium: '/extension/q9-chromium.zip',
  firefox: '/extension/q9-firefox.zip',
} as const;

export function ExtensionOffer() {
  const id = useId();
  return (
    <div class="extension-offer">
      <p>{t('ext.body')}</p>
      <div class="extension-browsers">
        <section aria-labelledby={id + '-c'}>
          <h3 id={id + '-c'}>{t('ext.chromium')}</h3>
          <p>
            <a href={EXTENSION_FILES.chromium} download="q9-chromium.zip">
              {t('ext.download', { file: 'q9-chromium.zip' })}
            </a>
          </p>
          <ol>
            <li>{t('ext.chromiumUnzip')}</li>
            <li>{t('ext.chromiumOpen', { page: 'chrome://extensions' })}</li>
            <li>{t('ext.chromiumLoad')}</li>
          </ol>
        </section>
        <section aria-labelledby={id + '-f'}>
          <h3 id={id + '-f'}>{t('ext.firefox')}</h3>
          <p>
            <a href={EXTENSION_FILES.firefox} download="q9-firefox.zip">
              {t('ext.download', { file: 'q9-firefox.zip' })}
            </a>
          </p>
          <ol>
            <li>{t('ext.firefoxOpen', { page: 'about:debugging#/runtime/this-firefox' })}</li>
            <li>{t('ext.firefoxLoad')}</li>
          </ol>
          <p class="muted">{t('ext.firefoxKeep')}</p>
        </section>
      </div>
      <p class="muted">{t('ext.privacy')}</p>
    </div>
  );
}

// The offer as a settings card; the tracking card above says when the extension was last heard from.
export function ExtensionCard() {
  const id = useId();
  return (
    <section class="card" aria-labelledby={id}>
      <h2 id={id}>{t('ext.title')}</h2>
      <ExtensionOffer />
    </section>
  );
}
