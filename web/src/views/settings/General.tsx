// Settings → General: how the page looks and speaks, what the tracker does at login and on its
// own (browser tracking, terminal programs, playing media, the update check), its notifications, and which build
// is running. Each change is sent at once; the switch moves back and the reason shows when the
// tracker refuses it.
import { useEffect, useState } from 'preact/hooks';
import { api, settingsApi } from '../../api/client';
import type { Health, Settings as SettingsData } from '../../api/types';
import { ExtensionCard } from '../../components/ExtensionOffer';
import { Switch } from '../../components/Switch';
import { language, languageNames, languages, t, type Language } from '../../i18n';
import { errorText } from '../../lib/errors';
import { formatDuration } from '../../lib/format';
import type { Theme } from '../../lib/storage';
import type { SettingsProps } from './Settings';

const MAX_MINUTES = 240;

export function General(props: SettingsProps) {
  const { settings } = props;
  const [error, setError] = useState('');
  const [health, setHealth] = useState<Health | null>(null);
  useEffect(() => {
    api.health().then(setHealth, () => {});
  }, []);

  // Sends one change. The page shows it at once and puts the old value back if the tracker
  // refuses it.
  const save = async (patch: Partial<SettingsData>, call: () => Promise<void>): Promise<boolean> => {
    setError('');
    const old = Object.fromEntries(Object.keys(patch).map((k) => [k, settings?.[k as keyof SettingsData]])) as Partial<SettingsData>;
    props.patchSettings(patch);
    try {
      await call();
      return true;
    } catch (e) {
      props.patchSettings(old);
      setError(errorText(e));
      return false;
    }
  };

  return (
    <div class="settings-general">
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <Appearance {...props} />
      {settings ? (
        <>
          <WeekStart settings={settings} save={save} />
          <Tracking {...props} save={save} />
          <ExtensionCard />
          <Notifications settings={settings} save={save} />
        </>
      ) : (
        <p class="muted" aria-busy="true">
          {t('state.loading')}
        </p>
      )}
      <section class="card" aria-labelledby="about-h">
        <h2 id="about-h">{t('gen.about')}</h2>
        <dl class="facts">
          <dt>{t('gen.version')}</dt>
          <dd>{health?.version ?? '…'}</dd>
          <dt>{t('gen.commit')}</dt>
          <dd class="mono">{health ? health.commit || t('gen.unknown') : '…'}</dd>
          <dt>{t('gen.buildDate')}</dt>
          <dd>{health ? health.build_date || t('gen.unknown') : '…'}</dd>
        </dl>
      </section>
    </div>
  );
}

// The first day of the week, which the weekly view, weekly goals and the exports all follow.
function WeekStart({ settings, save }: { settings: SettingsData; save: (patch: Partial<SettingsData>, call: () => Promise<void>) => Promise<boolean> }) {
  const value = settings.week_start ?? 'sunday';
  const name = new Intl.DateTimeFormat(language(), { weekday: 'long' });
  return (
    <section class="card" aria-labelledby="calendar-h">
      <h2 id="calendar-h">{t('gen.calendar')}</h2>
      <p class="field">
        <label>
          {t('gen.weekStart')}{' '}
          <select
            value={value}
            aria-describedby="week-start-hint"
            onChange={(e) => {
              const day = (e.target as HTMLSelectElement).value as 'sunday' | 'monday';
              save({ week_start: day }, () => settingsApi.setWeekStart(day));
            }}
          >
            <option value="sunday">{name.format(new Date(2023, 0, 1))}</option>
            <option value="monday">{name.format(new Date(2023, 0, 2))}</option>
          </select>
        </label>
      </p>
      <p class="muted small" id="week-start-hint">
        {t('gen.weekStartHint')}
      </p>
    </section>
  );
}

function Appearance({ theme, setTheme, lang, setLang }: SettingsProps) {
  return (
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
      <p class="field">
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
    </section>
  );
}

type Save = (patch: Partial<SettingsData>, call: () => Promise<void>) => Promise<boolean>;

// How long ago a moment was, in the page's duration words.
function ago(unixSeconds: number): string {
  return t('gen.ago', { time: formatDuration(Date.now() / 1000 - unixSeconds) });
}

function Tracking({ settings, catalog, refreshCatalog, save }: SettingsProps & { save: Save }) {
  const s = settings!;
  const [asking, setAsking] = useState(false);
  // The catalogue is re-read every few seconds while native tracking waits for accessibility, so
  // its state is the fresher one; with native tracking off, the settings' answer stands.
  const sampling = catalog?.native_browser_sampling ?? s.native_browser_sampling;
  const accessible = catalog && catalog.native_browser_sampling ? !catalog.native_browser_blocked : s.ax_trusted;
  const turnOn = async () => {
    setAsking(true);
    // Switching native tracking on (again) asks the desktop to turn its accessibility interface on.
    if (await save({ native_browser_sampling: true }, () => settingsApi.setNativeBrowserSampling(true))) refreshCatalog();
    setAsking(false);
  };
  const seen = catalog?.extension_seen_at ?? s.extension_seen_at;
  return (
    <section class="card" aria-labelledby="tracking-h">
      <h2 id="tracking-h">{t('gen.tracking')}</h2>
      <Switch
        label={t('gen.autostart')}
        checked={s.autostart}
        onChange={(on) => save({ autostart: on }, () => settingsApi.setAutostart(on))}
      />
      {s.update_check_supported && (
        <Switch
          label={t('gen.updateCheck')}
          hint={t('gen.updateCheckHint')}
          checked={s.update_check}
          onChange={(on) => save({ update_check: on }, () => settingsApi.setUpdateCheck(on))}
        />
      )}
      {s.native_browser_supported && (
        <Switch
          label={t('gen.native')}
          hint={
            <>
              <span>{t('gen.nativeHint')}</span>
              {s.native_browser_needs_permission && (
                <span class="state-line">
                  <span class={'dot ' + (accessible ? 'ok' : 'off')} aria-hidden="true" />
                  {accessible ? t('gen.a11yOn') : t('gen.a11yOff')}
                  {!accessible && (
                    <button type="button" class="small" disabled={asking} onClick={turnOn}>
                      {asking ? t('sites.enabling') : t('sites.grant')}
                    </button>
                  )}
                </span>
              )}
              <span class="state-line">{seen != null ? t('gen.extensionSeen', { ago: ago(seen) }) : t('gen.extensionNever')}</span>
            </>
          }
          checked={sampling}
          onChange={async (on) => {
            if (await save({ native_browser_sampling: on }, () => settingsApi.setNativeBrowserSampling(on))) refreshCatalog();
          }}
        />
      )}
      {s.terminal_process_supported && (
        <Switch
          label={t('gen.terminal')}
          hint={t('gen.terminalHint')}
          checked={s.terminal_process}
          onChange={(on) => save({ terminal_process: on }, () => settingsApi.setTerminalProcess(on))}
        />
      )}
      <Switch
        label={t('gen.media')}
        hint={t('gen.mediaHint')}
        checked={s.media_counts_as_active}
        onChange={(on) => save({ media_counts_as_active: on }, () => settingsApi.setMediaCountsAsActive(on))}
      />
    </section>
  );
}

// A number of minutes, sent when the field is left or Enter is pressed; out of range it is not
// sent and says why.
function Minutes({ label, value, disabled, onSave }: { label: string; value: number; disabled: boolean; onSave: (m: number) => Promise<boolean> }) {
  const [text, setText] = useState(String(value));
  const [bad, setBad] = useState(false);
  useEffect(() => setText(String(value)), [value]);
  const commit = async () => {
    const m = Number(text);
    if (!/^\d+$/.test(text.trim()) || m < 1 || m > MAX_MINUTES) {
      setBad(true);
      return;
    }
    setBad(false);
    if (m !== value && !(await onSave(m))) setText(String(value));
  };
  return (
    <span class="minutes">
      <input
        type="number"
        min={1}
        max={MAX_MINUTES}
        inputMode="numeric"
        aria-label={label}
        aria-invalid={bad}
        value={text}
        disabled={disabled}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === 'Enter' && commit()}
      />
      <span aria-hidden="true">{t('gen.min')}</span>
      {bad && (
        <span class="error small" role="alert">
          {t('gen.minutesRange', { max: MAX_MINUTES })}
        </span>
      )}
    </span>
  );
}

function Notifications({ settings: s, save }: { settings: SettingsData; save: Save }) {
  const off = !s.notify_enabled;
  return (
    <section class="card" aria-labelledby="notify-h">
      <h2 id="notify-h">{t('gen.notifications')}</h2>
      <Switch
        label={t('gen.notify')}
        checked={s.notify_enabled}
        onChange={(on) => save({ notify_enabled: on }, () => settingsApi.setNotifications({ enabled: on }))}
      />
      <div class="sub-settings">
        <Switch
          label={t('gen.notifyGoals')}
          hint={t('gen.notifyGoalsHint')}
          disabled={off}
          checked={s.notify_goals_enabled}
          onChange={(on) => save({ notify_goals_enabled: on }, () => settingsApi.setNotifications({ goals_enabled: on }))}
        />
        <Switch
          label={t('gen.notifyActivity')}
          hint={t('gen.notifyActivityHint', { minutes: s.streak_reset_minutes })}
          disabled={off}
          checked={s.notify_activity_enabled}
          onChange={(on) => save({ notify_activity_enabled: on }, () => settingsApi.setNotifications({ activity_enabled: on }))}
        >
          <Minutes
            label={t('gen.activityMinutes')}
            value={s.notify_activity_minutes}
            disabled={off || !s.notify_activity_enabled}
            onSave={(m) => save({ notify_activity_minutes: m }, () => settingsApi.setNotifications({ activity_minutes: m }))}
          />
        </Switch>
        <Switch
          label={t('gen.notifyBreak')}
          hint={t('gen.notifyBreakHint')}
          disabled={off}
          checked={s.notify_break_enabled}
          onChange={(on) => save({ notify_break_enabled: on }, () => settingsApi.setNotifications({ break_enabled: on }))}
        >
          <Minutes
            label={t('gen.breakMinutes')}
            value={s.notify_break_minutes}
            disabled={off || !s.notify_break_enabled}
            onSave={(m) => save({ notify_break_minutes: m }, () => settingsApi.setNotifications({ break_minutes: m }))}
          />
        </Switch>
      </div>
    </section>
  );
}
