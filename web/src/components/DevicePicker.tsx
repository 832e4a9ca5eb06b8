// Which computers the data views count: every one, this one, or one other. Shown only once another
// computer's file has been read from the synced folder; the choice lives in the address.
import type { Device } from '../api/types';
import { t } from '../i18n';

export function DevicePicker({ devices, device, choose }: { devices: Device[]; device: string | null; choose: (d: string | null) => void }) {
  if (devices.length < 2) return null;
  const others = devices.filter((d) => !d.this);
  return (
    <div class="device-picker">
      <label for="device-picker">{t('devices.show')}</label>
      <select id="device-picker" value={device ?? 'all'} onChange={(e) => {
        const v = (e.target as HTMLSelectElement).value;
        choose(v === 'all' ? null : v);
      }}>
        <option value="all">{t('devices.all')}</option>
        <option value="this">{t('devices.this')}</option>
        {others.map((d) => (
          <option value={d.id}>{d.name}</option>
        ))}
      </select>
    </div>
  );
}
