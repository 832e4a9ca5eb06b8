// Pausing and forgetting from the page: the control in the header (pause for a while, resume,
// forget the last minutes or a chosen range), the banner shown while paused, and the status they
// read, followed through one waiting request at a time so a pause from the tray or the terminal
// shows here at once.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, controlApi } from '../api/client';
import type { ForgetResult, PauseChoice, Status } from '../api/types';
import { t } from '../i18n';
import { formatDurationPrecise } from '../lib/format';
import { pauseText, toLocalInput, fromLocalInput } from '../lib/pause';

// The status as the tracker last told it; null until the first answer (or while unreachable).
export function useTrackerStatus(): [Status | null, (s: Status) => void] {
  const [status, setStatus] = useState<Status | null>(null);
  const revision = useRef<number | undefined>(undefined);
  useEffect(() => {
    let stopped = false;
    const follow = async () => {
      while (!stopped) {
        try {
          const s = await controlApi.status(revision.current);
          if (stopped) return;
          revision.current = s.revision;
          setStatus(s);
        } catch (e) {
          if (stopped) return;
          revision.current = undefined;
          if (e instanceof ApiError && e.status === 401) return;
          setStatus(null);
          await new Promise((r) => setTimeout(r, 5000));
        }
      }
    };
    follow();
    return () => {
      stopped = true;
    };
  }, []);
  const update = (s: Status) => {
    revision.current = s.revision;
    setStatus(s);
  };
  return [status, update];
}

const pauseChoices: { key: 'pause.for15' | 'pause.for60' | 'pause.tomorrow' | 'pause.resumed'; choice: PauseChoice }[] = [
  { key: 'pause.for15', choice: { seconds: 15 * 60 } },
  { key: 'pause.for60', choice: { seconds: 3600 } },
  { key: 'pause.tomorrow', choice: { until: 'tomorrow' } },
  { key: 'pause.resumed', choice: { until: 'resumed' } },
];

const lastChoices: { key: 'forget.last5' | 'forget.last15' | 'forget.last60'; seconds: number }[] = [
  { key: 'forget.last5', seconds: 5 * 60 },
  { key: 'forget.last15', seconds: 15 * 60 },
  { key: 'forget.last60', seconds: 3600 },
];

const removedSeconds = (r: ForgetResult) => r.app_seconds + r.website_seconds;

interface ControlProps {
  status: Status | null;
  onStatus: (s: Status) => void;
  // Something was forgotten: the views read their data again.
  onForgotten: () => void;
}

// The header's control: a menu of pause lengths (Resume while paused) and of what to forget.
export function PauseControl({ status, onStatus, onForgotten }: ControlProps) {
  const menu = useRef<HTMLDetailsElement>(null);
  const [message, setMessage] = useState('');
  const [ranging, setRanging] = useState(false);
  const paused = !!status && status.paused_until !== 0;
  const close = () => menu.current?.removeAttribute('open');

  const act = async (f: () => Promise<void>) => {
    close();
    setMessage('');
    try {
      await f();
    } catch (e) {
      setMessage(t('forget.failed', { error: e instanceof Error ? e.message : String(e) }));
    }
  };
  const forgetLast = (seconds: number) =>
    act(async () => {
      const to = Math.floor(Date.now() / 1000) + 1;
      const r = await controlApi.forget(to - seconds, to);
      setMessage(t('forget.done', { time: formatDurationPrecise(removedSeconds(r)) }));
      onForgotten();
    });

  return (
    <div class="pause-control">
      {paused && (
        <span class="paused-note" data-paused-until={status!.paused_until}>
          {pauseText(status!.paused_until)}
        </span>
      )}
      <details class="menu" ref={menu}>
        <summary>{paused ? t('pause.resume') : t('pause.menu')}</summary>
        <ul role="list">
          {paused ? (
            <li>
              <button type="button" onClick={() => act(async () => onStatus(await controlApi.resume()))}>
                {t('pause.resume')}
              </button>
            </li>
          ) : (
            pauseChoices.map((c) => (
              <li>
                <button type="button" onClick={() => act(async () => onStatus(await controlApi.pause(c.choice)))}>
                  {t(c.key)}
                </button>
              </li>
            ))
          )}
          <li role="separator" class="sep" />
          {lastChoices.map((c) => (
            <li>
              <button type="button" onClick={() => forgetLast(c.seconds)}>
                {t(c.key)}
              </button>
            </li>
          ))}
          <li>
            <button
              type="button"
              onClick={() => {
                close();
                setMessage('');
                setRanging(true);
              }}
            >
              {t('forget.range')}
            </button>
          </li>
        </ul>
      </details>
      {message && (
        <span class="control-message" role="status">
          {message}
        </span>
      )}
      {ranging && (
        <ForgetRange
          onClose={() => setRanging(false)}
          onDone={(r) => {
            setRanging(false);
            setMessage(t('forget.done', { time: formatDurationPrecise(removedSeconds(r)) }));
            onForgotten();
          }}
        />
      )}
    </div>
  );
}

// Any range: checked first (a dry run says how much goes and which whole hours it widens to),
// then forgotten on confirmation.
function ForgetRange({ onClose, onDone }: { onClose: () => void; onDone: (r: ForgetResult) => void }) {
  const now = Math.floor(Date.now() / 1000);
  const [from, setFrom] = useState(toLocalInput(now - 3600));
  const [to, setTo] = useState(toLocalInput(now));
  const [preview, setPreview] = useState<ForgetResult | null>(null);
  const [error, setError] = useState('');
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    dialog.current?.showModal?.();
  }, []);
  const range = () => [fromLocalInput(from), fromLocalInput(to)] as const;
  const run = async (dryRun: boolean) => {
    setError('');
    const [f, tt] = range();
    try {
      const r = await controlApi.forget(f, tt, dryRun);
      if (dryRun) setPreview(r);
      else onDone(r);
    } catch (e) {
      setPreview(null);
      setError(t('forget.failed', { error: e instanceof Error ? e.message : String(e) }));
    }
  };
  const hour = (unix: number) => new Date(unix * 1000).toLocaleString([], { dateStyle: 'short', timeStyle: 'short' });
  return (
    <dialog ref={dialog} class="forget-dialog" aria-labelledby="forget-title" onClose={onClose}>
      <h2 id="forget-title">{t('forget.range').replace('…', '')}</h2>
      <label>
        {t('forget.from')}
        <input type="datetime-local" value={from} onInput={(e) => (setFrom((e.target as HTMLInputElement).value), setPreview(null))} />
      </label>
      <label>
        {t('forget.to')}
        <input type="datetime-local" value={to} onInput={(e) => (setTo((e.target as HTMLInputElement).value), setPreview(null))} />
      </label>
      {preview && (
        <p role="status" class="forget-preview">
          {t('forget.preview', { time: formatDurationPrecise(removedSeconds(preview)) })}
          {preview.hours_from !== 0 && (
            <>
              {' '}
              {t('forget.widened', { from: hour(preview.hours_from), to: hour(preview.hours_to) })}
            </>
          )}
        </p>
      )}
      {error && (
        <p role="alert" class="forget-error">
          {error}
        </p>
      )}
      <div class="dialog-buttons">
        <button type="button" onClick={() => dialog.current?.close()}>
          {t('forget.cancel')}
        </button>
        {preview ? (
          <button type="button" class="danger" onClick={() => run(false)}>
            {t('forget.confirm')}
          </button>
        ) : (
          <button type="button" onClick={() => run(true)}>
            {t('forget.check')}
          </button>
        )}
      </div>
    </dialog>
  );
}

// The banner at the top of the page while paused.
export function PausedBanner({ status, onStatus }: { status: Status | null; onStatus: (s: Status) => void }) {
  if (!status || status.paused_until === 0) return null;
  const text =
    status.paused_until === -1 ? t('pause.bannerResumed') : t('pause.banner', { time: pauseText(status.paused_until, true) });
  return (
    <div class="banner paused-banner" role="status">
      <span>{text}</span>
      <button type="button" onClick={() => controlApi.resume().then(onStatus, () => {})}>
        {t('pause.resume')}
      </button>
    </div>
  );
}
