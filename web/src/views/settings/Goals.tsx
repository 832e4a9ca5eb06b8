// Settings → Goals: the form that adds a goal, and the goals in their order, each with a handle to
// drag (or move with the up and down arrow keys), its time (click to change), a check box that
// switches it on or off, and Delete.
//
// A deletion is held back for a few seconds so it can be undone: the goal leaves the list at once,
// and the request goes when the time is up, when another goal change is made, or when the page is
// left (a request still allowed to finish while the page unloads), whichever comes first.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, goalsApi } from '../../api/client';
import type { Catalog, Category, Goal, GoalDirection, GoalKind, GoalPeriod } from '../../api/types';
import { t } from '../../i18n';
import { errorText } from '../../lib/errors';
import { formatDuration } from '../../lib/format';
import { goalTargetName } from '../../lib/names';
import { categoryName } from '../../lib/series';
import { tagsOf } from './tags';
import type { SettingsProps } from './Settings';

export const UNDO_MS = 8000;
const periodSeconds: Record<GoalPeriod, number> = { daily: 86400, weekly: 604800, monthly: 2678400 };
const kinds: GoalKind[] = ['total', 'category', 'tag', 'app', 'website'];
const goalCategories: Category[] = ['productive', 'neutral', 'distracting', 'personal'];
const periods: GoalPeriod[] = ['daily', 'weekly', 'monthly'];

// A goal in words: "Productive: at least 4h 0m a day".
export function goalText(g: { kind: GoalKind; target_key: string; direction: GoalDirection; seconds: number; period: GoalPeriod }, catalog: Catalog | null): string {
  return t('gs.describe', {
    target: goalTargetName(g.kind, g.target_key, catalog),
    direction: t(g.direction === 'at_most' ? 'gs.atMost' : 'gs.atLeast'),
    time: hm(g.seconds),
    period: t(('goals.' + g.period) as 'goals.daily'),
  });
}

function hm(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : formatDuration(seconds);
}

// The checks made before a time is sent: more than zero, no longer than the period.
function timeProblem(seconds: number, period: GoalPeriod): string {
  if (!(seconds > 0)) return t('gs.zero');
  if (seconds > periodSeconds[period]) return t('gs.tooLong', { period: t(('goals.' + period) as 'goals.daily') });
  return '';
}

function toSeconds(hours: string, minutes: string): number {
  const h = Number(hours || '0');
  const m = Number(minutes || '0');
  if (!Number.isFinite(h) || !Number.isFinite(m) || h < 0 || m < 0) return NaN;
  return Math.round(h * 3600 + m * 60);
}

interface Pending {
  goal: Goal;
  timer: number;
}

export function Goals({ catalog, refreshCatalog }: SettingsProps) {
  const [goals, setGoals] = useState<Goal[] | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [pending, setPendingState] = useState<Goal | null>(null);
  const pendingRef = useRef<Pending | null>(null);
  const [focusId, setFocusId] = useState<number | null>(null);
  const listRef = useRef<HTMLOListElement>(null);
  const undoRef = useRef<HTMLButtonElement>(null);

  const load = async () => {
    try {
      setGoals(await goalsApi.list());
    } catch (e) {
      setError(errorText(e));
    }
  };

  // Sends the held-back deletion now, if there is one.
  const flush = async (leaving = false) => {
    const p = pendingRef.current;
    if (!p) return;
    clearTimeout(p.timer);
    pendingRef.current = null;
    if (leaving) {
      goalsApi.remove(p.goal.id, true).catch(() => {});
      return;
    }
    setPendingState(null);
    try {
      await goalsApi.remove(p.goal.id);
    } catch (e) {
      // Already gone is what was wanted.
      if (!(e instanceof ApiError && e.status === 404)) setError(errorText(e));
    }
    setGoals((gs) => gs && gs.filter((g) => g.id !== p.goal.id));
  };

  useEffect(() => {
    load();
    const leave = () => flush(true);
    addEventListener('pagehide', leave);
    return () => {
      removeEventListener('pagehide', leave);
      flush(true);
    };
  }, []);

  // The deleted goal's row is gone; the keyboard goes to Undo.
  useEffect(() => {
    if (pending) undoRef.current?.focus();
  }, [pending]);

  // Keeps the keyboard on the handle of the goal that just moved.
  useEffect(() => {
    if (focusId === null) return;
    listRef.current?.querySelector<HTMLElement>(`[data-handle="${focusId}"]`)?.focus();
    setFocusId(null);
  }, [goals, focusId]);

  // Every change goes through here: the held-back deletion first, then the change; a failure
  // shows in the user's words and, when the tracker's list moved on, the list is read again.
  const change = async (fn: () => Promise<void>, onError: (text: string) => void = setError) => {
    setError('');
    setNotice('');
    await flush();
    try {
      await fn();
      return true;
    } catch (e) {
      onError(errorText(e));
      if (e instanceof ApiError && (e.code === 'goal_order_stale' || e.status === 404)) await load();
      return false;
    }
  };

  const shown = (goals ?? []).filter((g) => g.id !== pending?.id);

  const move = async (id: number, to: number) => {
    const from = shown.findIndex((g) => g.id === id);
    if (from < 0 || to < 0 || to >= shown.length || to === from) return;
    const next = [...shown];
    const [g] = next.splice(from, 1);
    next.splice(to, 0, g);
    setGoals(next);
    setFocusId(id);
    const ok = await change(() => goalsApi.reorder(next.map((x) => x.id)));
    if (ok) setNotice(t('gs.moved', { goal: goalText(g, catalog), position: to + 1, count: next.length }));
    else await load();
  };

  const remove = async (g: Goal) => {
    await change(async () => {});
    const timer = window.setTimeout(() => void flush(), UNDO_MS);
    pendingRef.current = { goal: g, timer };
    setPendingState(g);
  };

  const undo = () => {
    const p = pendingRef.current;
    if (!p) return;
    clearTimeout(p.timer);
    pendingRef.current = null;
    setPendingState(null);
    setFocusId(p.goal.id);
  };

  const dragged = useRef<number | null>(null);

  return (
    <div class="settings-goals">
      <AddGoal catalog={catalog} change={change} added={(g) => (setGoals((gs) => [...(gs ?? []), g]), refreshCatalog())} />
      <section class="card" aria-labelledby="goal-list-h">
        <h2 id="goal-list-h">{t('gs.list')}</h2>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <p class="sr-only" role="status">
          {notice}
        </p>
        {pending && (
          <div class="toast" role="status">
            <span>{t('gs.deleted')}</span>
            <button type="button" ref={undoRef} onClick={undo}>
              {t('gs.undo')}
            </button>
          </div>
        )}
        {goals === null ? (
          <p class="muted">{t('state.loading')}</p>
        ) : shown.length === 0 ? (
          <p class="muted">{t('gs.none')}</p>
        ) : (
          <>
            <p class="muted small" id="goal-move-hint">
              {t('gs.moveHint')}
            </p>
            <ol class="goal-list" ref={listRef}>
              {shown.map((g, i) => (
                <li
                  key={g.id}
                  class={'goal-row' + (g.enabled ? '' : ' off')}
                  onDragOver={(e) => {
                    if (dragged.current !== null) e.preventDefault();
                  }}
                  onDrop={(e) => {
                    e.preventDefault();
                    const id = dragged.current;
                    dragged.current = null;
                    if (id !== null) move(id, i);
                  }}
                >
                  <GoalRow
                    goal={g}
                    catalog={catalog}
                    onKey={(e) => {
                      if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
                        e.preventDefault();
                        move(g.id, i + (e.key === 'ArrowUp' ? -1 : 1));
                      }
                    }}
                    onDragStart={(e) => {
                      dragged.current = g.id;
                      e.dataTransfer?.setData('text/plain', String(g.id));
                      if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
                    }}
                    change={change}
                    patched={(p) => setGoals((gs) => gs && gs.map((x) => (x.id === g.id ? { ...x, ...p } : x)))}
                    remove={() => remove(g)}
                  />
                </li>
              ))}
            </ol>
          </>
        )}
      </section>
    </div>
  );
}

type Change = (fn: () => Promise<void>, onError?: (text: string) => void) => Promise<boolean>;

function GoalRow({
  goal: g,
  catalog,
  onKey,
  onDragStart,
  change,
  patched,
  remove,
}: {
  goal: Goal;
  catalog: Catalog | null;
  onKey: (e: KeyboardEvent) => void;
  onDragStart: (e: DragEvent) => void;
  change: Change;
  patched: (p: Partial<Goal>) => void;
  remove: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const name = goalText(g, catalog);
  return (
    <>
      <button
        type="button"
        class="handle"
        draggable
        data-handle={g.id}
        aria-label={t('gs.move', { goal: name })}
        aria-describedby="goal-move-hint"
        onKeyDown={onKey}
        onDragStart={onDragStart}
      >
        <span aria-hidden="true">⠿</span>
      </button>
      <span class="goal-what">
        <span class="goal-name">{goalTargetName(g.kind, g.target_key, catalog)}</span>{' '}
        <span class="muted">
          {t(g.direction === 'at_most' ? 'gs.atMost' : 'gs.atLeast')}{' '}
        </span>
        {editing ? (
          <TimeEditor
            goal={g}
            name={name}
            done={() => setEditing(false)}
            save={async (seconds) => {
              if (await change(() => goalsApi.update(g.id, { seconds }))) {
                patched({ seconds });
                setEditing(false);
              }
            }}
          />
        ) : (
          <button type="button" class="link time" aria-label={t('gs.editTime', { goal: name })} onClick={() => setEditing(true)}>
            {hm(g.seconds)}
          </button>
        )}{' '}
        <span class="muted">{t(('goals.' + g.period) as 'goals.daily')}</span>
      </span>
      <span class="goal-actions">
        <label class="goal-on">
          <input
            type="checkbox"
            checked={g.enabled}
            onChange={async (e) => {
              // Shown at once, put back if the tracker refuses.
              const on = (e.target as HTMLInputElement).checked;
              patched({ enabled: on });
              if (!(await change(() => goalsApi.update(g.id, { enabled: on })))) patched({ enabled: !on });
            }}
          />
          <span>{t('gs.enabled')}</span>
          <span class="sr-only">: {name}</span>
        </label>
        <button type="button" class="link danger" aria-label={t('gs.delete', { goal: name })} onClick={remove}>
          {t('gs.deleteShort')}
        </button>
      </span>
    </>
  );
}

function TimeEditor({ goal, name, done, save }: { goal: Goal; name: string; done: () => void; save: (s: number) => Promise<void> }) {
  const [hours, setHours] = useState(String(Math.floor(goal.seconds / 3600)));
  const [minutes, setMinutes] = useState(String(Math.floor((goal.seconds % 3600) / 60)));
  const [problem, setProblem] = useState('');
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <form
      class="time-edit"
      aria-label={t('gs.editTime', { goal: name })}
      onSubmit={(e) => {
        e.preventDefault();
        const s = toSeconds(hours, minutes);
        const p = timeProblem(s, goal.period);
        setProblem(p);
        if (!p) save(s);
      }}
      onKeyDown={(e) => e.key === 'Escape' && done()}
    >
      <label>
        <input ref={first} type="number" min={0} aria-label={t('gs.hours')} value={hours} onInput={(e) => setHours((e.target as HTMLInputElement).value)} />
        <span aria-hidden="true">{t('gs.h')}</span>
      </label>
      <label>
        <input type="number" min={0} max={59} aria-label={t('gs.minutes')} value={minutes} onInput={(e) => setMinutes((e.target as HTMLInputElement).value)} />
        <span aria-hidden="true">{t('gs.m')}</span>
      </label>
      <button type="submit" class="primary small">
        {t('gs.save')}
      </button>
      <button type="button" class="small" onClick={done}>
        {t('gs.cancel')}
      </button>
      {problem && (
        <span class="error small" role="alert">
          {problem}
        </span>
      )}
    </form>
  );
}

function AddGoal({ catalog, change, added }: { catalog: Catalog | null; change: Change; added: (g: Goal) => void }) {
  const [kind, setKind] = useState<GoalKind>('category');
  const [target, setTarget] = useState('productive');
  const [direction, setDirection] = useState<GoalDirection>('at_least');
  const [period, setPeriod] = useState<GoalPeriod>('daily');
  const [hours, setHours] = useState('4');
  const [minutes, setMinutes] = useState('0');
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);

  const apps = [...(catalog?.apps ?? [])].sort((a, b) => b.lifetime_seconds - a.lifetime_seconds || a.name.localeCompare(b.name));
  const sites = [...(catalog?.websites ?? [])].sort((a, b) => a.host.localeCompare(b.host));
  const tags = tagsOf(catalog);

  const pickKind = (k: GoalKind) => {
    setKind(k);
    setProblem('');
    setTarget(k === 'category' ? 'productive' : k === 'tag' ? (tags[0] ?? '') : '');
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const seconds = toSeconds(hours, minutes);
    let p = timeProblem(seconds, period);
    if (!p && kind === 'app' && !target) p = t('gs.needApp');
    if (!p && kind === 'website' && !target) p = t('gs.needWebsite');
    setProblem(p);
    if (p) return;
    setBusy(true);
    let made: Goal | null = null;
    const ok = await change(async () => {
      made = await goalsApi.add({ kind, target_key: kind === 'total' ? '' : target, period, direction, seconds });
    }, setProblem);
    setBusy(false);
    if (ok && made) added(made);
  };

  return (
    <section class="card" aria-labelledby="goal-add-h">
      <h2 id="goal-add-h">{t('gs.add')}</h2>
      <form class="goal-form" onSubmit={submit} noValidate>
        <label>
          <span>{t('gs.kind')}</span>
          <select value={kind} onChange={(e) => pickKind((e.target as HTMLSelectElement).value as GoalKind)}>
            {kinds.map((k) => (
              <option value={k}>{t(('gs.kind.' + k) as 'gs.kind.total')}</option>
            ))}
          </select>
        </label>
        {kind !== 'total' && (
          <label>
            <span>{t(('gs.kind.' + kind) as 'gs.kind.total')}</span>
            <select value={target} onChange={(e) => (setTarget((e.target as HTMLSelectElement).value), setProblem(''))}>
              {kind === 'category' && goalCategories.map((c) => <option value={c}>{categoryName(c)}</option>)}
              {kind === 'tag' && (
                <>
                  {tags.map((x) => (
                    <option value={x}>{x}</option>
                  ))}
                  <option value="">{t('goals.untagged')}</option>
                </>
              )}
              {kind === 'app' && (
                <>
                  <option value="">{t('gs.chooseApp')}</option>
                  {apps.map((a) => (
                    <option value={a.name}>{a.title || a.name}</option>
                  ))}
                </>
              )}
              {kind === 'website' && (
                <>
                  <option value="">{t('gs.chooseWebsite')}</option>
                  {sites.map((w) => (
                    <option value={w.host}>{w.title ? `${w.title} (${w.host})` : w.host}</option>
                  ))}
                </>
              )}
            </select>
          </label>
        )}
        <label>
          <span>{t('gs.direction')}</span>
          <select value={direction} onChange={(e) => setDirection((e.target as HTMLSelectElement).value as GoalDirection)}>
            <option value="at_least">{t('gs.atLeast')}</option>
            <option value="at_most">{t('gs.atMost')}</option>
          </select>
        </label>
        <span class="hm">
          <label>
            <span>{t('gs.hours')}</span>
            <input type="number" min={0} value={hours} onInput={(e) => (setHours((e.target as HTMLInputElement).value), setProblem(''))} />
          </label>
          <label>
            <span>{t('gs.minutes')}</span>
            <input type="number" min={0} max={59} value={minutes} onInput={(e) => (setMinutes((e.target as HTMLInputElement).value), setProblem(''))} />
          </label>
        </span>
        <label>
          <span>{t('gs.period')}</span>
          <select value={period} onChange={(e) => (setPeriod((e.target as HTMLSelectElement).value as GoalPeriod), setProblem(''))}>
            {periods.map((p) => (
              <option value={p}>{t(('gs.per.' + p) as 'gs.per.daily')}</option>
            ))}
          </select>
        </label>
        <button type="submit" class="primary" disabled={busy}>
          {t('gs.addButton')}
        </button>
      </form>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}
