// The one way the page talks to the tracker. Every route is a typed function; every failure comes
// back as an ApiError: status 0 when the tracker could not be reached at all, otherwise the HTTP
// status with the server's message and, for coded errors, its code and detail. A 401 means the
// session is gone (the token changed): the page reloads, and the server answers with its sign-in
// page.
import type { AppPatch, Bucket, Catalog, Dashboard, DebugRecent, Device, ForgetResult, Goal, GoalPatch, Health, NewGoal, NotifyPatch, PauseChoice, Settings, Status, SyncPatch, Tab } from './types';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code?: string,
    readonly detail?: string,
  ) {
    super(message);
  }
  get unreachable(): boolean {
    return this.status === 0;
  }
}

let onSignedOut = () => window.location.reload();

// Tests replace the reaction to a lost session.
export function setSignedOutHandler(fn: () => void): void {
  onSignedOut = fn;
}

// What every route does on a 401, for the routes that do not go through request().
export function handleSignedOut(): void {
  onSignedOut();
}

async function request<T>(method: string, path: string, body?: unknown, keepalive = false): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      // keepalive lets a request sent while the page is being left still reach the tracker.
      keepalive,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(0, e instanceof Error ? e.message : String(e));
  }
  if (res.status === 401) {
    onSignedOut();
    throw new ApiError(401, 'sign-in required');
  }
  if (!res.ok) {
    let message = res.statusText;
    let code: string | undefined;
    let detail: string | undefined;
    try {
      const j = await res.json();
      if (j && typeof j.error === 'string') message = j.error;
      if (j && typeof j.code === 'string') code = j.code;
      if (j && typeof j.detail === 'string') detail = j.detail;
    } catch {
      // A plain-text answer keeps the status text.
    }
    throw new ApiError(res.status, message, code, detail);
  }
  if (res.status === 204) return undefined as T;
  try {
    return (await res.json()) as T;
  } catch (e) {
    throw new ApiError(res.status, 'bad answer: ' + (e instanceof Error ? e.message : String(e)));
  }
}

export interface RangeQuery {
  from: number;
  to: number;
  bucket: Bucket;
  // Which computers count: absent = every known one, "this", or device ids separated by commas.
  device?: string;
  compareFrom?: number; // the overview's comparison: the start of the period before
}

export const api = {
  settings: () => request<Settings>('GET', '/api/settings'),
  catalog: () => request<Catalog>('GET', '/api/catalog'),
  health: () => request<Health>('GET', '/api/health'),
  debugRecent: () => request<DebugRecent>('GET', '/api/debug/recent?limit=30'),
  dashboard: (tab: Tab, q: RangeQuery) =>
    request<Dashboard>(
      'GET',
      `/api/dashboard?tab=${tab}&bucket=${q.bucket}&from=${q.from}&to=${q.to}` +
        (q.device ? '&device=' + encodeURIComponent(q.device) : '') +
        (q.compareFrom !== undefined ? `&compare_from=${q.compareFrom}` : ''),
    ),
  devices: () => request<Device[]>('GET', '/api/devices'),
  setTagColor: (tag: string, color: string) =>
    request<void>('PUT', '/api/tags/' + encodeURIComponent(tag), { color }),
  setNativeBrowserSampling: (enabled: boolean) =>
    request<void>('PUT', '/api/settings/native-browser-sampling', { enabled }),
  dismissRecovery: () => request<void>('DELETE', '/api/setup-issues/database_recovered'),
  appIconURL: (name: string) => '/api/apps/' + encodeURIComponent(name) + '/icon',
};

const seg = encodeURIComponent;
// A website rule is the rest of the path: its slashes stay, everything else is escaped.
const hostPath = (host: string) => host.split('/').map(seg).join('/');

export const settingsApi = {
  setLanguage: (language: string) => request<void>('PUT', '/api/settings/language', { language }),
  setWeekStart: (day: 'sunday' | 'monday') => request<void>('PUT', '/api/settings/week-start', { week_start: day }),
  setAutostart: (enabled: boolean) => request<void>('PUT', '/api/settings/autostart', { enabled }),
  setNotifications: (patch: NotifyPatch) => request<void>('PUT', '/api/settings/notifications', patch),
  setNativeBrowserSampling: (enabled: boolean) =>
    request<void>('PUT', '/api/settings/native-browser-sampling', { enabled }),
  setTerminalProcess: (enabled: boolean) => request<void>('PUT', '/api/settings/terminal-process', { enabled }),
  setUpdateCheck: (enabled: boolean) => request<void>('PUT', '/api/settings/update-check', { enabled }),
  setMediaCountsAsActive: (enabled: boolean) => request<void>('PUT', '/api/settings/media-counts-as-active', { enabled }),
  setSync: (patch: SyncPatch) => request<void>('PUT', '/api/settings/sync', patch),
  syncNow: () => request<Device[]>('POST', '/api/sync'),
};

export const catalogApi = {
  updateApp: (name: string, patch: AppPatch) => request<void>('PUT', '/api/apps/' + seg(name), patch),
  deleteApp: (name: string) => request<{ goals_removed: number }>('DELETE', '/api/apps/' + seg(name)),
  updateTag: (tag: string, patch: { name?: string; color?: string }) => request<void>('PUT', '/api/tags/' + seg(tag), patch),
  deleteTag: (tag: string) => request<{ goals_removed: number }>('DELETE', '/api/tags/' + seg(tag)),
  addWebsite: (entry: string, patch: AppPatch) => request<void>('POST', '/api/websites/' + hostPath(entry), patch),
  updateWebsite: (host: string, patch: AppPatch) => request<void>('PUT', '/api/websites/' + hostPath(host), patch),
  deleteWebsite: (host: string) => request<void>('DELETE', '/api/websites/' + hostPath(host)),
};

export const goalsApi = {
  list: () => request<Goal[]>('GET', '/api/goals'),
  add: (goal: NewGoal) => request<Goal>('POST', '/api/goals', goal),
  reorder: (ids: number[]) => request<void>('PUT', '/api/goals/order', { ids }),
  update: (id: number, patch: GoalPatch) => request<void>('PUT', '/api/goals/' + id, patch),
  remove: (id: number, keepalive = false) => request<void>('DELETE', '/api/goals/' + id, undefined, keepalive),
};

export const controlApi = {
  // With `after`, the answer waits (at most `wait` seconds) until the status is no longer that
  // revision: one request at a time follows every change.
  status: (after?: number, wait = 55) =>
    request<Status>('GET', after === undefined ? '/api/status' : `/api/status?wait=${wait}&after=${after}`),
  pause: (choice: PauseChoice) => request<Status>('POST', '/api/pause', choice),
  resume: () => request<Status>('POST', '/api/resume', {}),
  forget: (from: number, to: number, dryRun = false) =>
    request<ForgetResult>('POST', '/api/forget', dryRun ? { from, to, dry_run: true } : { from, to }),
};
