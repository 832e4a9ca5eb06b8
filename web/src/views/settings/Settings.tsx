// The settings section. Appearance and the page's language live here; the other settings are
// edited in a later version of the page.
import { t, languages, languageNames, type Language } from '../../i18n';
import { settingsSections, type SettingsSection } from '../../lib/route';
import type { Theme } from '../../lib/storage';

export function Settings({
  sub,
  open,
  theme,
  setTheme,
  lang,
  setLang,
}: {
  sub: SettingsSection;
  open: (s: SettingsSection) => void;
  theme: Theme;
  setTheme: (t: Theme) => void;
  lang: Language | '';
  setLang: (l: Language | '') => void;
}) {
  return (
    <div class="settings">
      <nav class="subtabs" aria-label={t('nav.settings')}>
        {settingsSections.map((s) => (
          <a href={'#/settings/' + s} aria-current={s === sub ? 'page' : undefined} onClick={(e) => (e.preventDefault(), open(s))}>
            {t(('settings.' + s) as 'settings.general')}
          </a>
        ))}
      </nav>
      {sub === 'general' ? (
        <section class="card" aria-labelledby="appearance-h">
          <h2 id="appearance-h">{t('settings.appearance')}</h2>
          <fieldset class="seg">
            <legend class="sr-only">{t('settings.appearance')}</legend>
            {(['system', 'light', 'dark'] as Theme[]).map((x) => (
              <label>
                <input type="radio" name="theme" checked={theme === x} onChange={() => setTheme(x)} />
                <span>{t(('settings.' + x) as 'settings.light')}</span>
              </label>
            ))}
          </fieldset>
          <p>
            <label>
              {t('settings.language')}{' '}
              <select value={lang} onChange={(e) => setLang((e.target as HTMLSelectElement).value as Language | '')}>
                <option value="">{t('settings.langSystem')}</option>
                {languages.map((l) => (
                  <option value={l} lang={l}>
                    {languageNames[l]}
                  </option>
                ))}
              </select>
            </label>
          </p>
          <p class="muted">{t('settings.later')}</p>
        </section>
      ) : (
        <section class="card">
          <h2>{t(('settings.' + sub) as 'settings.general')}</h2>
          <p class="muted">{t('settings.later')}</p>
        </section>
      )}
    </div>
  );
}
