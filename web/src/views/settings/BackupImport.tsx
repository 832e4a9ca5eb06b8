// Import a backup: the chosen archive is first sent as a dry run, which answers what it holds (or
// that it needs its password, or that the password was wrong); after the user confirms the
// summary, the same archive is sent again to be merged. While a large file uploads its progress
// shows.
import { useRef, useState } from 'preact/hooks';
import { ApiError } from '../../api/client';
import { inspectBackup, restoreBackup, type BackupSummary, type ImportResult } from '../../api/backup';
import { language, t } from '../../i18n';
import { backupErrorText } from './backupErrors';

// The tracker reads uploads of at most 256 MiB.
const MAX_UPLOAD = 268_435_456;

type Phase =
  | { kind: 'idle' }
  | { kind: 'sending'; importing: boolean; sent: number; uploaded: boolean }
  | { kind: 'password'; wrong: boolean }
  | { kind: 'summary'; summary: BackupSummary }
  | { kind: 'done'; result: ImportResult }
  | { kind: 'failed'; message: string };

export function summaryText(s: BackupSummary): string {
  const counts = { apps: s.apps, websites: s.websites };
  if (s.seconds <= 0 || s.activity_from <= 0) return t('backup.summaryEmpty', counts);
  const hours = s.seconds / 3600;
  const num = new Intl.NumberFormat(language(), { maximumFractionDigits: hours < 10 ? 1 : 0 });
  const date = new Intl.DateTimeFormat(language(), { year: 'numeric', month: 'short', day: 'numeric' });
  return t('backup.summary', {
    ...counts,
    hours: num.format(hours),
    from: date.format(new Date(s.activity_from * 1000)),
    to: date.format(new Date(s.activity_to * 1000)),
  });
}

export function BackupImport({ onImported }: { onImported?: () => void }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });
  const [password, setPassword] = useState('');
  const file = useRef<File | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const passwordInput = useRef<HTMLInputElement>(null);
  // The password that opened the archive, kept for the import after the dry run.
  const accepted = useRef('');

  const clear = () => {
    file.current = null;
    accepted.current = '';
    setPassword('');
    if (input.current) input.current.value = '';
  };

  const send = async (importing: boolean, pw: string) => {
    const f = file.current;
    if (!f) return;
    setPhase({ kind: 'sending', importing, sent: 0, uploaded: false });
    const callbacks = {
      file: f,
      password: pw,
      onProgress: (sent: number) => setPhase((p) => (p.kind === 'sending' ? { ...p, sent } : p)),
      onUploaded: () => setPhase((p) => (p.kind === 'sending' ? { ...p, sent: 1, uploaded: true } : p)),
    };
    try {
      if (!importing) {
        const summary = await inspectBackup(callbacks);
        accepted.current = pw;
        setPhase({ kind: 'summary', summary });
      } else {
        const result = await restoreBackup(callbacks);
        clear();
        setPhase({ kind: 'done', result });
        onImported?.();
      }
    } catch (e) {
      if (e instanceof ApiError && (e.code === 'password_required' || e.code === 'password_wrong')) {
        setPhase({ kind: 'password', wrong: e.code === 'password_wrong' });
        setTimeout(() => passwordInput.current?.focus(), 0);
        return;
      }
      clear();
      setPhase({ kind: 'failed', message: backupErrorText(e, true) });
    }
  };

  const choose = (e: Event) => {
    const f = (e.target as HTMLInputElement).files?.[0] ?? null;
    accepted.current = '';
    setPassword('');
    if (!f) {
      file.current = null;
      setPhase({ kind: 'idle' });
      return;
    }
    file.current = f;
    if (f.size > MAX_UPLOAD) {
      clear();
      setPhase({ kind: 'failed', message: t('backup.tooLarge') });
      return;
    }
    send(false, '');
  };

  const cancel = () => {
    clear();
    setPhase({ kind: 'idle' });
  };

  const busy = phase.kind === 'sending';
  return (
    <section class="card" aria-labelledby="backup-import-h">
      <h2 id="backup-import-h">{t('backup.import')}</h2>
      <p class="muted">{t('backup.importBody')}</p>
      <label class="file-pick">
        <span>{t('backup.choose')}</span>
        <input ref={input} type="file" accept=".zip,application/zip" disabled={busy} onChange={choose} />
      </label>

      {phase.kind === 'sending' && (
        <div class="upload" role="status">
          {!phase.uploaded ? (
            <>
              <progress max={100} value={Math.round(phase.sent * 100)} aria-label={t('backup.uploading')} />
              <span class="num">{t('backup.uploadingPercent', { percent: Math.round(phase.sent * 100) })}</span>
            </>
          ) : (
            <span>{phase.importing ? t('backup.importing') : t('backup.checking')}</span>
          )}
        </div>
      )}

      {phase.kind === 'password' && (
        <form
          class="backup-form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            if (password) send(false, password);
          }}
        >
          <p role={phase.wrong ? 'alert' : 'status'} class={phase.wrong ? 'error' : ''}>
            {phase.wrong ? t('backup.passwordWrong') : t('backup.passwordRequired')}
          </p>
          <div class="fields">
            <label>
              <span>{t('backup.passwordOf')}</span>
              <input
                ref={passwordInput}
                type="password"
                autocomplete="current-password"
                value={password}
                onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
              />
            </label>
          </div>
          <div class="actions">
            <button type="submit" class="primary" disabled={!password}>
              {t('backup.unlock')}
            </button>
            <button type="button" onClick={cancel}>
              {t('backup.cancel')}
            </button>
          </div>
        </form>
      )}

      {phase.kind === 'summary' && (
        <div class="backup-summary">
          <p role="status">{summaryText(phase.summary)}</p>
          <p class="muted small">{t('backup.mergeNote')}</p>
          <div class="actions">
            <button type="button" class="primary" onClick={() => send(true, accepted.current)}>
              {t('backup.importConfirm')}
            </button>
            <button type="button" onClick={cancel}>
              {t('backup.cancel')}
            </button>
          </div>
        </div>
      )}

      {phase.kind === 'done' && <ImportDone result={phase.result} />}

      {phase.kind === 'failed' && (
        <p class="error" role="alert">
          {phase.message}
        </p>
      )}
    </section>
  );
}

function ImportDone({ result: r }: { result: ImportResult }) {
  const activity = r.hourly_added + r.samples_added + r.website_hourly_added + r.website_samples_added;
  const total = activity + r.apps_added + r.websites_added + r.tag_colors_added + r.goals_added;
  if (total === 0) {
    return (
      <div role="status" class="backup-result">
        <strong>{t('backup.nothing')}</strong>
        <p class="muted">{t('backup.nothingBody')}</p>
      </div>
    );
  }
  return (
    <div role="status" class="backup-result">
      <strong class="ok">{t('backup.complete')}</strong>
      <p class="muted">
        {t('backup.added', { apps: r.apps_added, websites: r.websites_added, goals: r.goals_added, tags: r.tag_colors_added, records: activity })}
      </p>
    </div>
  );
}
