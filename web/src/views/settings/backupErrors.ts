// The tracker's refusals of a backup or a restore in the user's words.
import { ApiError } from '../../api/client';
import { t } from '../../i18n';

export function backupErrorText(e: unknown, restoring: boolean): string {
  if (!(e instanceof ApiError)) return t('state.error', { status: 0 });
  if (e.unreachable) return t('backup.unreachable');
  if (restoring && e.status === 400) {
    // A document from a newer build is refused with a message naming its schema version.
    if (e.message.includes('schema_version')) return t('backup.newer');
    return t('backup.invalid');
  }
  return t('state.error', { status: e.status });
}
