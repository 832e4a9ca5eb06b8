// The settings section: its sub-sections as links (the address keeps which one is open) and the
// open one below. Each sub-section is its own component taking the same props, so a new one is a
// line in `views` below.
import type { JSX } from 'preact';
import type { Catalog, Device, Settings as SettingsData } from '../../api/types';
import { t, type Language } from '../../i18n';
import type { Range } from '../../lib/range';
import { settingsSections, type SettingsSection } from '../../lib/route';
import type { Theme } from '../../lib/storage';
import { General } from './General';
import { Goals } from './Goals';
import { AppsSettings } from './AppsSettings';
import { WebsitesSettings } from './WebsitesSettings';
import { Backup } from './Backup';
import { Devices } from './Devices';

export interface SettingsProps {
  settings: SettingsData | null;
  // Records a change the tracker accepted, so the page shows it without reading the settings again.
  patchSettings: (patch: Partial<SettingsData>) => void;
  catalog: Catalog | null;
  // Reads the catalogue again after an edit.
  refreshCatalog: () => void;
  // The range the data views show; the website rules are sorted by their time in it.
  range: Range;
  theme: Theme;
  setTheme: (t: Theme) => void;
  lang: Language | '';
  setLang: (l: Language | '') => void;
  // The computers known, shared with the device picker of the data views.
  devices: Device[];
  setDevices: (d: Device[]) => void;
}

const views: Record<SettingsSection, (p: SettingsProps) => JSX.Element> = {
  general: General,
  goals: Goals,
  apps: AppsSettings,
  websites: WebsitesSettings,
  devices: Devices,
  backup: Backup,
};

export function Settings({ sub, open, ...props }: SettingsProps & { sub: SettingsSection; open: (s: SettingsSection) => void }) {
  const View = views[sub];
  return (
    <div class="settings">
      <h1 class="sr-only">{t('nav.settings')}</h1>
      <nav class="subtabs" aria-label={t('nav.settings')}>
        {settingsSections.map((s) => (
          <a
            href={'#/settings/' + s}
            id={'settings-tab-' + s}
            aria-current={s === sub ? 'page' : undefined}
            onClick={(e) => (e.preventDefault(), open(s))}
          >
            {t(('settings.' + s) as 'settings.general')}
          </a>
        ))}
      </nav>
      <View {...props} />
    </div>
  );
}
