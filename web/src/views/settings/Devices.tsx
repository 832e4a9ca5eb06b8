// Settings → Devices: one view over all of a person's computers through a folder they already keep
// in step with a file-sync program. This computer's name, the folder, which computers goals count,
// the computers known with when each last wrote, and "Sync now". A refused folder says why.
import { useState } from 'preact/hooks';
import { ApiError, settingsApi } from '../../api/client';
import type { GoalsDevices } from '../../api/types';
import { t } from '../../i18n';
import { errorText } from '../../lib/errors';
import type { SettingsProps } from './Settings';

function when(unix: number | null): string {
  return unix ? new Date(unix * 1000).toLocaleString() : t('devices.never');
}

export function Devices(props: SettingsProps) {
  const { settings, devices, setDevices } = props;
  const [folder, setFolder] = useState<string | null>(null);
  const [name, setName] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  if (!settings) {
    return (
      <p class="muted" aria-busy="true">
        {t('state.loading')}
      </p>
    );
  }
  const shownFolder = folder ?? settings.sync_folder;
  const shownName = name ?? settings.device_name;

  // A folder or name the tracker refuses, or a folder it cannot use, comes back with the reason,
  // which is what the user needs to fix it.
  const run = async (call: () => Promise<void>, failed: 'devices.refused' | 'devices.syncFailed' = 'devices.refused'): Promise<boolean> => {
    setError('');
    setBusy(true);
    try {
      await call();
      return true;
    } catch (e) {
      setError(e instanceof ApiError && (e.status === 400 || e.status === 409) ? t(failed, { reason: e.message }) : errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const syncNow = () => run(async () => setDevices(await settingsApi.syncNow()), 'devices.syncFailed');
  const save = async () => {
    const newFolder = shownFolder.trim();
    const saved = await run(async () => {
      await settingsApi.setSync({ folder: newFolder, device_name: shownName });
      props.patchSettings({ sync_folder: newFolder, device_name: shownName.trim() || settings.device_name });
      setFolder(null);
      setName(null);
    });
    // The list at once: this computer's file written, the others' read.
    if (saved && newFolder) await syncNow();
  };
  const setGoals = (goals_devices: GoalsDevices) =>
    run(async () => {
      await settingsApi.setSync({ goals_devices });
      props.patchSettings({ goals_devices });
    });

  return (
    <div class="settings-devices">
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <section class="card" aria-labelledby="devices-folder-h">
        <h2 id="devices-folder-h">{t('devices.title')}</h2>
        <p class="muted">{t('devices.intro')}</p>
        <form
          class="form-grid"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <label>
            {t('devices.name')}
            <input type="text" value={shownName} maxLength={100} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t('devices.folder')}
            <input
              type="text"
              value={shownFolder}
              placeholder="/home/you/Sync/q9"
              spellcheck={false}
              onInput={(e) => setFolder((e.target as HTMLInputElement).value)}
            />
          </label>
          <div class="actions">
            <button type="submit" disabled={busy}>
              {t('devices.save')}
            </button>
            <button type="button" disabled={busy || !settings.sync_folder} onClick={syncNow}>
              {t('devices.syncNow')}
            </button>
          </div>
        </form>
        <label>
          {t('devices.goals')}
          <select value={settings.goals_devices} disabled={busy} onChange={(e) => setGoals((e.target as HTMLSelectElement).value as GoalsDevices)}>
            <option value="all">{t('devices.all')}</option>
            <option value="this">{t('devices.this')}</option>
          </select>
        </label>
      </section>
      <section class="card" aria-labelledby="devices-list-h">
        <h2 id="devices-list-h">{t('devices.list')}</h2>
        <table class="table">
          <thead>
            <tr>
              <th scope="col">{t('devices.computer')}</th>
              <th scope="col">{t('devices.lastWrote')}</th>
              <th scope="col">{t('devices.hours')}</th>
            </tr>
          </thead>
          <tbody>
            {devices.map((d) => (
              <tr>
                <td>
                  {d.name}
                  {d.this && <span class="muted"> ({t('devices.thisOne')})</span>}
                  {d.warning && (
                    <p class="error" role="note">
                      {d.warning}
                    </p>
                  )}
                </td>
                <td>{when(d.written_at)}</td>
                <td>{d.hours}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </section>
      <section class="card" aria-labelledby="devices-syncthing-h">
        <h2 id="devices-syncthing-h">{t('devices.syncthing')}</h2>
        <ol>
          <li>{t('devices.step1')}</li>
          <li>{t('devices.step2')}</li>
          <li>{t('devices.step3')}</li>
          <li>{t('devices.step4')}</li>
        </ol>
      </section>
    </div>
  );
}
