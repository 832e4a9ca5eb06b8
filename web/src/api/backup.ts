// Backups: the archive download and the restore upload. The restore goes through XMLHttpRequest
// rather than fetch because only it reports how far an upload has got, and a backup of years of
// activity can take a while to send. Failures come back as the same ApiError as every other route.
import { ApiError, handleSignedOut } from './client';

export interface BackupSummary {
  apps: number;
  websites: number;
  goals: number;
  activity_from: number;
  activity_to: number;
  seconds: number;
}

export interface ImportResult {
  apps_added: number;
  websites_added: number;
  tag_colors_added: number;
  goals_added: number;
  hourly_added: number;
  website_hourly_added: number;
  samples_added: number;
  website_samples_added: number;
}

export interface BackupFile {
  name: string;
  blob: Blob;
}

function errorOf(status: number, text: string, statusText: string): ApiError {
  try {
    const j = JSON.parse(text);
    if (j && typeof j.error === 'string') {
      return new ApiError(status, j.error, typeof j.code === 'string' ? j.code : undefined, typeof j.detail === 'string' ? j.detail : undefined);
    }
  } catch {
    // A plain-text answer keeps its text.
  }
  return new ApiError(status, text.trim() || statusText);
}

// The download name the server chose (attachment; filename="…"), or a dated fallback.
export function attachmentName(disposition: string | null): string {
  const m = /filename="((?:[^"\\]|\\.)*)"/.exec(disposition ?? '');
  const name = m ? m[1].replace(/\\(.)/g, '$1') : '';
  // Only a plain file name is taken; anything with a path separator is not what the tracker sends.
  return name && !/[\\/]/.test(name) ? name : 'q9-backup.zip';
}

// POST /api/backup: the whole database as a ZIP archive, sealed with the password when one is
// given (an empty password means none).
export async function downloadBackup(password: string): Promise<BackupFile> {
  let res: Response;
  try {
    res = await fetch('/api/backup', {
      method: 'POST',
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(password ? { password } : {}),
    });
  } catch (e) {
    throw new ApiError(0, e instanceof Error ? e.message : String(e));
  }
  if (res.status === 401) {
    handleSignedOut();
    throw new ApiError(401, 'sign-in required');
  }
  if (!res.ok) throw errorOf(res.status, await res.text().catch(() => ''), res.statusText);
  return { name: attachmentName(res.headers.get('Content-Disposition')), blob: await res.blob() };
}

export interface RestoreRequest {
  file: Blob;
  password: string;
  dryRun: boolean;
  // Called with the share of the upload sent so far, from 0 to 1.
  onProgress?: (sent: number) => void;
  // Called once the upload is complete and the tracker is reading it.
  onUploaded?: () => void;
}

function restore<T>(r: RestoreRequest): Promise<T> {
  const form = new FormData();
  form.append('file', r.file, r.file instanceof File ? r.file.name : 'backup.zip');
  if (r.password) form.append('password', r.password);
  if (r.dryRun) form.append('dry_run', '1');
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/restore');
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) r.onProgress?.(e.loaded / e.total);
    };
    xhr.upload.onload = () => r.onUploaded?.();
    xhr.onerror = () => reject(new ApiError(0, 'network error'));
    xhr.onabort = () => reject(new ApiError(0, 'aborted'));
    xhr.onload = () => {
      if (xhr.status === 401) {
        handleSignedOut();
        reject(new ApiError(401, 'sign-in required'));
        return;
      }
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(errorOf(xhr.status, xhr.responseText, xhr.statusText));
        return;
      }
      try {
        resolve(JSON.parse(xhr.responseText) as T);
      } catch (e) {
        reject(new ApiError(xhr.status, 'bad answer: ' + (e instanceof Error ? e.message : String(e))));
      }
    };
    xhr.send(form);
  });
}

// POST /api/restore with dry_run 1: what the archive holds, nothing written.
export const inspectBackup = (r: Omit<RestoreRequest, 'dryRun'>) => restore<BackupSummary>({ ...r, dryRun: true });

// POST /api/restore: merges the archive into the database.
export const restoreBackup = (r: Omit<RestoreRequest, 'dryRun'>) => restore<ImportResult>({ ...r, dryRun: false });
