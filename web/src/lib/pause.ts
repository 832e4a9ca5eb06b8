// The pause's end as the page says it, and the local date-time fields of the forget dialog.
import { t } from '../i18n';

// "14:30" on the same day, else the weekday with it ("Fri 04:00").
export function untilTime(until: number, now: Date = new Date()): string {
  const end = new Date(until * 1000);
  const time = end.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  const sameDay =
    end.getFullYear() === now.getFullYear() && end.getMonth() === now.getMonth() && end.getDate() === now.getDate();
  return sameDay ? time : `${end.toLocaleDateString([], { weekday: 'short' })} ${time}`;
}

// "Paused until 14:30", "Paused until resumed"; with timeOnly just the end ("14:30").
export function pauseText(until: number, timeOnly = false, now: Date = new Date()): string {
  if (until === -1) return t('pause.untilResumed');
  const time = untilTime(until, now);
  return timeOnly ? time : t('pause.until', { time });
}

const pad = (n: number) => String(n).padStart(2, '0');

// Unix seconds as the value of a datetime-local field, in local time.
export function toLocalInput(unix: number): string {
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A datetime-local field's value (local time) as Unix seconds; NaN when it is not one.
export function fromLocalInput(value: string): number {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/.test(value)) return NaN;
  return Math.floor(new Date(value).getTime() / 1000);
}
