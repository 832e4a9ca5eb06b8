// Tells the Q9 tracker on this computer which website the focused browser window shows.
//
// While a browser window has focus, the host and path of its active tab go to the tracker at once
// when the tab, its address or the focused window changes, and then every second: the tracker
// keeps one report per sampling instant, so a slower rhythm would lose time. Nothing is sent while
// no browser window has focus, for private windows (the extension is not allowed in them at all),
// or for anything but http and https pages. A ping at start and every five minutes tells the
// tracker the extension is there.
//
// The tracker listens on the first free port of a short list on 127.0.0.1. The port that answered
// is remembered; when it stops answering, the other ports are tried once, and then the whole list
// once per back-off step, quietly, with the steps growing to five minutes.
//
// PORTS and BROWSER_FAMILY are set by the build.

const api = globalThis.browser ?? globalThis.chrome;

const TAB_PATH = '/api/browser-tab';
const PING_PATH = '/api/extension/ping';
const REPORT_EVERY_MS = 1000;
// Long enough for a tracker under load (its own limit on finding the application in front is 2 s).
const REQUEST_TIMEOUT_MS = 10000;
const PING_ALARM = 'q9-ping';
const PING_EVERY_MINUTES = 5;
const NO_WINDOW = api.windows.WINDOW_ID_NONE;

// ---- Finding the tracker -------------------------------------------------------------------------

// The remembered port lives as long as the browser profile; the back-off as long as the browser
// runs, so a background worker that the browser stopped and started again keeps to its steps.
const state = { port: null, failures: 0, retryAt: 0 };
let loaded = null;

function ready() {
  loaded ??= (async () => {
    try {
      const [kept, session] = await Promise.all([
        api.storage.local.get('port'),
        api.storage.session.get(['failures', 'retryAt']),
      ]);
      if (PORTS.includes(kept.port)) state.port = kept.port;
      state.failures = Number(session.failures) || 0;
      state.retryAt = Number(session.retryAt) || 0;
    } catch {
      // Storage unavailable: start from nothing, which only costs one search.
    }
  })();
  return loaded;
}

function save() {
  return Promise.all([
    api.storage.local.set({ port: state.port }),
    api.storage.session.set({ failures: state.failures, retryAt: state.retryAt }),
  ]).catch(() => {});
}

// One POST to the tracker's address on `port`: the answer's status, or 0 when nothing answered in
// time. No cookies, no referrer, no redirects.
async function post(port, path, body) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(`http://127.0.0.1:${port}${path}`, {
      method: 'POST',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body || undefined,
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
      signal: abort.signal,
    });
    return res.status;
  } catch {
    return 0;
  } finally {
    clearTimeout(timer);
  }
}

// The tracker answers a report with 204, or 400 for one it refuses, or 500 when its database
// failed; anything else (nothing listening, another program's answer) means the tracker is not
// there.
function trackerAnswered(path, status) {
  if (status === 204) return true;
  return path === TAB_PATH && (status === 400 || status === 500);
}

let searching = null;

// The port of the tracker: the remembered one, or the first of PORTS whose ping is answered 204.
// `skip` was just tried in this step and is left out. Answers null while the back-off lasts.
function findTracker(skip) {
  if (state.port) return Promise.resolve(state.port);
  if (Date.now() < state.retryAt) return Promise.resolve(null);
  searching ??= (async () => {
    for (const port of PORTS) {
      if (port === skip) continue;
      if ((await post(port, PING_PATH, '')) === 204) {
        Object.assign(state, { port, failures: 0, retryAt: 0 });
        await save();
        return port;
      }
    }
    state.failures += 1;
    state.retryAt = Date.now() + backoffMs(state.failures);
    await save();
    return null;
  })().finally(() => {
    searching = null;
  });
  return searching;
}

// Sends one request to the tracker, finding it first when needed. A ping that finds the tracker
// is the ping itself.
async function send(path, body) {
  await ready();
  const known = state.port;
  if (known) {
    if (trackerAnswered(path, await post(known, path, body))) return;
    if (state.port === known) {
      state.port = null;
      await save();
    }
  }
  const port = await findTracker(known);
  if (!port || path === PING_PATH) return;
  await post(port, path, body);
}

// ---- Watching the focused tab --------------------------------------------------------------------

let focusedWindow = NO_WINDOW;
let ticker = null;
let reporting = false;
let again = false;

let focusChanges = 0;

// Takes `windowId` as the focused window unless it is private. The browser's focus event is the
// authority: right after it, the window's own `focused` flag may still lag behind on some desktops,
// so that flag is only asked (`askFocus`) when no event says which window has the focus. A change
// that started earlier but finishes later never overrides a newer one.
async function setFocusedWindow(windowId, askFocus = false) {
  const change = ++focusChanges;
  let next = NO_WINDOW;
  if (windowId !== NO_WINDOW) {
    try {
      const win = await api.windows.get(windowId);
      if (!win.incognito && (!askFocus || win.focused)) next = windowId;
    } catch {
      // The window closed meanwhile, or is one the extension may not see.
    }
  }
  if (change !== focusChanges) return;
  focusedWindow = next;
  restartTicker();
}

// The window in front, when no focus event said so (at start, or after a missed event).
function askFocusedWindow() {
  return api.windows
    .getLastFocused()
    .then((win) => setFocusedWindow(win ? win.id : NO_WINDOW, true))
    .catch(() => {});
}

function restartTicker() {
  if (ticker !== null) clearInterval(ticker);
  ticker = null;
  if (focusedWindow === NO_WINDOW) return;
  ticker = setInterval(reportNow, REPORT_EVERY_MS);
  reportNow();
}

// Reports the active tab of the focused window. A change that arrives while a report is on its
// way is reported right after it.
async function reportNow() {
  if (reporting) {
    again = true;
    return;
  }
  reporting = true;
  try {
    do {
      again = false;
      if (focusedWindow === NO_WINDOW) return;
      const [tab] = await api.tabs.query({ active: true, windowId: focusedWindow });
      if (!tab || tab.incognito || !tab.url) continue;
      const report = tabReportOf(tab.url);
      if (!report) continue;
      await send(
        TAB_PATH,
        JSON.stringify({
          host: report.host,
          path: report.path,
          ts: Math.floor(Date.now() / 1000),
          browser_family: BROWSER_FAMILY,
        }),
      );
    } while (again);
  } catch {
    // A tab or window that went away meanwhile: the next change or tick reports again.
  } finally {
    reporting = false;
  }
}

// Focus leaving every browser window: stop at once, then look again shortly after. Some desktops
// announce "no window" right after the focus came back to a browser window (a private window
// closing, a switch between two windows), and no event follows to say which one has it.
const RECHECK_AFTER_MS = [300, 1500];
let rechecks = [];

api.windows.onFocusChanged.addListener((windowId) => {
  for (const timer of rechecks) clearTimeout(timer);
  rechecks = [];
  setFocusedWindow(windowId);
  if (windowId === NO_WINDOW) rechecks = RECHECK_AFTER_MS.map((ms) => setTimeout(askFocusedWindow, ms));
});

api.tabs.onActivated.addListener(({ windowId }) => {
  if (windowId === focusedWindow) restartTicker();
  // A tab chosen in another window while none counts as focused: ask which window has the focus.
  else if (focusedWindow === NO_WINDOW) askFocusedWindow();
});

api.tabs.onUpdated.addListener((_tabId, change, tab) => {
  if (change.url && tab.active && tab.windowId === focusedWindow) restartTicker();
});

api.windows.onRemoved.addListener((windowId) => {
  if (windowId === focusedWindow) setFocusedWindow(NO_WINDOW);
});

// ---- Pings ---------------------------------------------------------------------------------------

api.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === PING_ALARM) send(PING_PATH, '');
});

async function start() {
  const alarm = await api.alarms.get(PING_ALARM).catch(() => null);
  if (!alarm) api.alarms.create(PING_ALARM, { periodInMinutes: PING_EVERY_MINUTES });
}

api.runtime.onStartup.addListener(() => send(PING_PATH, ''));
api.runtime.onInstalled.addListener(() => send(PING_PATH, ''));

start();
// The background worker may have been started by any event, so the focused window is asked for
// rather than waited for.
askFocusedWindow();
