// Download backup: first the question whether to seal the archive with a password; a password is
// typed twice and must have at least 8 characters, which is checked here before anything is sent.
import { useState } from 'preact/hooks';
import { downloadBackup } from '../../api/backup';
import { t } from '../../i18n';
import { saveFile } from '../../lib/download';
import { backupErrorText } from './backupErrors';

export const MIN_PASSWORD = 8;

// What is wrong with a chosen password pair, or null. Characters are counted as the user sees
// them (code points), so a password of eight accented or CJK letters is long enough.
export function passwordProblem(password: string, repeat: string): string | null {
  if ([...password].length < MIN_PASSWORD) return t('backup.tooShort', { min: MIN_PASSWORD });
  if (password !== repeat) return t('backup.mismatch');
  return null;
}

export function BackupDownload() {
  const [asking, setAsking] = useState(false);
  const [encrypt, setEncrypt] = useState(false);
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState('');

  const reset = () => {
    setAsking(false);
    setEncrypt(false);
    setPassword('');
    setRepeat('');
    setError('');
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy) return;
    setSaved('');
    if (encrypt) {
      const problem = passwordProblem(password, repeat);
      if (problem) {
        setError(problem);
        return;
      }
    }
    setError('');
    setBusy(true);
    try {
      const file = await downloadBackup(encrypt ? password : '');
      saveFile(file.name, file.blob);
      setSaved(file.name);
      reset();
    } catch (err) {
      setError(backupErrorText(err, false));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card" aria-labelledby="backup-download-h">
      <h2 id="backup-download-h">{t('backup.download')}</h2>
      <p class="muted">{t('backup.downloadBody')}</p>
      {!asking ? (
        <button type="button" class="primary" onClick={() => (setSaved(''), setAsking(true))}>
          {t('backup.downloadAction')}
        </button>
      ) : (
        <form class="backup-form" onSubmit={submit} noValidate>
          <fieldset class="choices">
            <legend>{t('backup.encryptQuestion')}</legend>
            <label>
              <input type="radio" name="backup-encrypt" checked={!encrypt} onChange={() => (setEncrypt(false), setError(''))} />
              {t('backup.encryptNo')}
            </label>
            <label>
              <input type="radio" name="backup-encrypt" checked={encrypt} onChange={() => (setEncrypt(true), setError(''))} />
              {t('backup.encryptYes')}
            </label>
          </fieldset>
          {encrypt && (
            <div class="fields">
              <label>
                <span>{t('backup.password')}</span>
                <input
                  type="password"
                  autocomplete="new-password"
                  value={password}
                  aria-invalid={error ? 'true' : undefined}
                  aria-describedby="backup-password-hint"
                  onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
                />
              </label>
              <label>
                <span>{t('backup.repeat')}</span>
                <input type="password" autocomplete="new-password" value={repeat} aria-invalid={error ? 'true' : undefined} onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} />
              </label>
              <p id="backup-password-hint" class="muted small">
                {t('backup.passwordHint', { min: MIN_PASSWORD })}
              </p>
            </div>
          )}
          {error && (
            <p class="error" role="alert">
              {error}
            </p>
          )}
          <div class="actions">
            <button type="submit" class="primary" disabled={busy}>
              {busy ? t('backup.preparing') : t('backup.downloadConfirm')}
            </button>
            <button type="button" onClick={reset} disabled={busy}>
              {t('backup.cancel')}
            </button>
          </div>
        </form>
      )}
      {saved && (
        <p role="status" class="ok">
          {t('backup.saved', { name: saved })}
        </p>
      )}
    </section>
  );
}
