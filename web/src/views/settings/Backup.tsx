// Settings → Backup: downloading the whole record as an archive, and restoring one.
import { BackupDownload } from './BackupDownload';
import { BackupImport } from './BackupImport';
import type { SettingsProps } from './Settings';

export function Backup({ refreshCatalog }: SettingsProps) {
  return (
    <div class="backup">
      <BackupDownload />
      <BackupImport onImported={refreshCatalog} />
    </div>
  );
}
