// The page's shell: the sections, the range state from the address, the data of the current view
// refreshed every 15 seconds while the page is visible, the catalogue, the notices at the top, and
// the "not running" state that clears itself once the tracker answers again.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, settingsApi } from './api/client';
import type { Catalog, Dashboard, Device, Health, Settings as SettingsData, Tab } from './api/types';
import { browserLanguage, isLanguage, loadLanguage, t, type Language } from './i18n';
import { RangePicker } from './components/RangePicker';
import { DevicePicker } from './components/DevicePicker';
import { ExportBar } from './components/ExportBar';
import type { ExportView } from './export/report';
import { clampDay, compareDays, dayOf, previousRange, rangeOf, setWeekStart, type Day, type Granularity } from './lib/range';
import { periodTitle } from './lib/labels';
import { StatusContext } from './lib/status';
import { TrackingBanner } from './components/EmptyState';
import { formatRoute, parseRoute, sections, type Route, type Section } from './lib/route';
import { dismissedUpdate, onboardingSeen, storeDismissedUpdate, storedTheme, storeLanguage, storeOnboardingSeen, storeTheme, type Theme } from './lib/storage';
import { Tour } from './components/Tour';
import { PauseControl, PausedBanner, useTrackerStatus } from './components/PauseControl';
import { applyTheme } from './theme';
import type { ChartContext } from './lib/series';
import { Overview } from './views/overview/Overview';
import { Categories } from './views/categories/Categories';
import { Tags } from './views/tags/Tags';
import { Apps } from './views/apps/Apps';
import { Websites } from './views/websites/Websites';
import { Settings } from './views/settings/Settings';
import { Debug } from './views/debug/Debug';

const REFRESH_MS = 15000;
const WAITING_MS = 3000;
const EXTENSION_FRESH = 259200;
const dataSections: Section[] = ['overview', 'categories', 'tags', 'apps', 'websites'];

function useVisible(): boolean {
  const [visible, setVisible] = useState(document.visibilityState !== 'hidden');
  useEffect(() => {
    const f = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', f);
    return () => document.removeEventListener('visibilitychange', f);
  }, []);
  return visible;
}

interface ViewData {
  key: string;
  data: Dashboard;
  at: number;
}

export function App() {
  const [route, setRoute] = useState<Route>(() => parseRoute(location.hash));
  const [settings, setSettings] = useState<SettingsData | null>(null);
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [devices, setDevices] = useState<Device[]>([]);
  const [health, setHealth] = useState<Health | null>(null);
  const [view, setView] = useState<ViewData | null>(null);
  const [down, setDown] = useState(false);
  const [failure, setFailure] = useState<number | null>(null);
  const [tick, setTick] = useState(0);
  const [catalogTick, setCatalogTick] = useState(0);
  const [theme, setThemeState] = useState<Theme>(storedTheme());
  const [, setLangVersion] = useState(0);
  const [hiddenUpdate, setHiddenUpdate] = useState(dismissedUpdate());
  const [recoveryHidden, setRecoveryHidden] = useState(false);
  const [touring, setTouring] = useState(() => !onboardingSeen());
  const visible = useVisible();
  const latest = useRef('');
  const [status, setStatus] = useTrackerStatus();

  useEffect(() => {
    const f = () => setRoute(parseRoute(location.hash));
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);

  useEffect(() => applyTheme(theme), [theme]);

  // A request that could not reach the tracker at all shows the "not running" state; any answer
  // clears it.
  const track = <T,>(p: Promise<T>): Promise<T> =>
    p.then(
      (v) => {
        setDown(false);
        return v;
      },
      (e) => {
        if (e instanceof ApiError) setDown(e.unreachable);
        throw e;
      },
    );

  const chooseLanguage = async (code: Language) => {
    try {
      await loadLanguage(code);
      storeLanguage(code);
    } catch {
      // The language bundle could not be fetched (the tracker went away); English stays.
    }
    setLangVersion((v) => v + 1);
  };

  // Settings once at load (again after the tracker came back, when the first try failed).
  useEffect(() => {
    if (settings) return;
    track(api.settings()).then(
      (s) => {
        setSettings(s);
        chooseLanguage(isLanguage(s.language) ? s.language : browserLanguage());
      },
      () => {},
    );
  }, [tick]);

  useEffect(() => {
    track(api.catalog()).then(setCatalog, () => {});
    api.devices().then(setDevices, () => {});
  }, [catalogTick]);

  // Whether the tracker can see the application in front, read with the catalogue and with every
  // refresh of the view, so a notice that tracking stopped working comes and goes by itself.
  useEffect(() => {
    api.health().then(setHealth, () => {});
  }, [catalogTick, tick]);

  const today = dayOf(new Date());
  const first = catalog?.data_from != null ? dayOf(new Date(catalog.data_from * 1000)) : today;
  const last = today;
  const wanted = route.day ?? today;
  const day = catalog ? clampDay(wanted, compareDays(first, last) > 0 ? last : first, last) : compareDays(wanted, last) > 0 ? last : wanted;
  // A device no longer known counts as every device.
  const device = route.device && (route.device === 'this' || devices.some((d) => d.id === route.device)) ? route.device : null;
  // Weeks begin where the settings say; until they are in, the range waits on Sunday's.
  setWeekStart(settings?.week_start === 'monday' ? 1 : 0);
  const range = { ...rangeOf(route.g, day), device: device ?? undefined };
  const isData = dataSections.includes(route.section);
  const key = `${route.section}|${range.bucket}|${range.from}|${range.to}|${device ?? ''}`;

  useEffect(() => {
    if (!isData) return;
    latest.current = key;
    const query = route.section === 'overview' ? { ...range, compareFrom: previousRange(route.g, range).from } : range;
    track(api.dashboard(route.section as Tab, query)).then(
      (data) => {
        if (latest.current !== key) return;
        setView({ key, data, at: Date.now() });
        setFailure(null);
      },
      (e) => {
        if (latest.current !== key) return;
        if (e instanceof ApiError && !e.unreachable && e.status !== 401) setFailure(e.status);
      },
    );
  }, [key, tick]);

  // Refresh while visible, at once on becoming visible again.
  const shownBefore = useRef(false);
  useEffect(() => {
    if (!visible) return;
    if (shownBefore.current) setTick((n) => n + 1);
    shownBefore.current = true;
    const id = setInterval(() => {
      setTick((n) => n + 1);
      if (down) setCatalogTick((n) => n + 1);
    }, REFRESH_MS);
    return () => clearInterval(id);
  }, [visible, down]);

  // While native tracking waits for the accessibility interface and the extension is quiet, the
  // catalogue is read every 3 seconds so the page sees the moment it starts working.
  const seen = catalog?.extension_seen_at ?? null;
  const waiting = !!catalog && catalog.native_browser_sampling && catalog.native_browser_blocked && (seen === null || Date.now() / 1000 - seen >= EXTENSION_FRESH);
  useEffect(() => {
    if (!waiting || !visible) return;
    const id = setInterval(() => setCatalogTick((n) => n + 1), WAITING_MS);
    return () => clearInterval(id);
  }, [waiting, visible]);

  const navigate = (r: Partial<Route>) => {
    const next = { ...route, ...r };
    if (next.day && compareDays(next.day, today) === 0) next.day = null;
    location.hash = formatRoute(next);
  };
  const go = (g: Granularity, d: Day) => navigate({ g, day: d });
  const ctx: ChartContext = { g: route.g, range, first: compareDays(first, last) > 0 ? last : first, last, go };

  const setTheme = (th: Theme) => {
    storeTheme(th);
    setThemeState(th);
  };
  const setLang = async (code: Language | '') => {
    try {
      await settingsApi.setLanguage(code);
      setSettings((s) => (s ? { ...s, language: code } : s));
    } catch {
      // The page still switches; the tracker keeps its own language.
    }
    chooseLanguage(code === '' ? browserLanguage() : code);
  };

  const issues = new Set([...(catalog?.setup_issues ?? []), ...(view?.data.setup_issues ?? [])]);
  // Once the tracker no longer reports it, a later recovery may show the notice again.
  const recovered = issues.has('database_recovered');
  useEffect(() => {
    if (!recovered) setRecoveryHidden(false);
  }, [recovered]);
  const update = catalog?.update && catalog.update.version !== hiddenUpdate ? catalog.update : null;
  const shown = sections.filter((s) => s !== 'debug' || settings?.debug);
  const current = view && view.key === key ? view : null;

  // The window's title names the view and its period, so tabs and history tell them apart.
  useEffect(() => {
    const name = t(('nav.' + route.section) as 'nav.overview');
    document.title = isData ? `${name} · ${periodTitle(route.g, range)} · Q9` : `${name} · Q9`;
  });

  return (
    <>
      <a class="skip" href="#main" onClick={(e) => (e.preventDefault(), document.getElementById('main')?.focus())}>
        {t('app.skip')}
      </a>
      <header class="top">
        <div class="brand">
          <img src="/q9.png" alt="" width={28} height={28} />
          <span>Q9</span>
        </div>
        <nav aria-label={t('app.sections')}>
          <ul class="tabs">
            {shown.map((s) => (
              <li>
                <a
                  href={formatRoute({ ...route, section: s })}
                  aria-current={s === route.section ? 'page' : undefined}
                >
                  {t(('nav.' + s) as 'nav.overview')}
                </a>
              </li>
            ))}
          </ul>
        </nav>
        <PauseControl status={status} onStatus={setStatus} onForgotten={() => setTick((n) => n + 1)} />
        <button type="button" class="help" aria-label={t('tour.open')} title={t('tour.open')} onClick={() => setTouring(true)}>
          ?
        </button>
      </header>
      {touring && (
        <Tour
          onClose={() => {
            storeOnboardingSeen();
            setTouring(false);
          }}
        />
      )}
      <StatusContext.Provider value={{ catalog, health }}>
      <main id="main" tabIndex={-1}>
        <PausedBanner status={status} onStatus={setStatus} />
        <TrackingBanner />
        {issues.has('database_recovered') && !recoveryHidden && (
          <div class="banner" role="status">
            <span>{t('notice.recovered')}</span>
            <button
              type="button"
              onClick={() =>
                track(api.dismissRecovery()).then(
                  () => {
                    setRecoveryHidden(true);
                    setCatalogTick((n) => n + 1);
                  },
                  () => {},
                )
              }
            >
              {t('notice.hide')}
            </button>
          </div>
        )}
        {update && (
          <div class="banner" role="status">
            <span>{t('notice.update', { version: update.version })}</span>
            {update.url && (
              <a href={update.url} target="_blank" rel="noopener noreferrer">
                {t('notice.download')}
              </a>
            )}
            <button
              type="button"
              onClick={() => {
                storeDismissedUpdate(update.version);
                setHiddenUpdate(update.version);
              }}
            >
              {t('notice.hide')}
            </button>
          </div>
        )}
        {down ? (
          <section class="down" role="alert" aria-labelledby="down-h">
            <h1 id="down-h">{t('state.down')}</h1>
            <p>{t('state.downBody')}</p>
          </section>
        ) : isData ? (
          <>
            <div class="range-row">
              <RangePicker g={route.g} day={day} first={ctx.first} last={last} go={go} />
              <DevicePicker devices={devices} device={device} choose={(d) => navigate({ device: d })} />
            </div>
            <ExportBar view={route.section as ExportView} g={route.g} range={range} catalog={catalog} empty={current?.data.total_seconds === 0} />
            {failure !== null && !current && (
              <p class="error" role="alert">
                {t('state.error', { status: failure })}
              </p>
            )}
            {!current && failure === null && <p class="muted" aria-busy="true">{t('state.loading')}</p>}
            {current && route.section === 'overview' && <Overview data={current.data} catalog={catalog} ctx={ctx} fetchedAt={current.at} />}
            {current && route.section === 'categories' && <Categories data={current.data} catalog={catalog} ctx={ctx} />}
            {current && route.section === 'tags' && <Tags data={current.data} catalog={catalog} ctx={ctx} onEdited={() => (setCatalogTick((n) => n + 1), setTick((n) => n + 1))} />}
            {current && route.section === 'apps' && <Apps data={current.data} catalog={catalog} ctx={ctx} />}
            {current && route.section === 'websites' && <Websites data={current.data} catalog={catalog} ctx={ctx} onEdited={() => setCatalogTick((n) => n + 1)} />}
          </>
        ) : route.section === 'settings' ? (
          <Settings
            sub={route.sub}
            open={(sub) => navigate({ sub })}
            settings={settings}
            patchSettings={(patch) => setSettings((s) => (s ? { ...s, ...patch } : s))}
            catalog={catalog}
            refreshCatalog={() => setCatalogTick((n) => n + 1)}
            devices={devices}
            setDevices={setDevices}
            range={range}
            theme={theme}
            setTheme={setTheme}
            lang={settings && isLanguage(settings.language) ? settings.language : ''}
            setLang={setLang}
          />
        ) : (
          <Debug />
        )}
      </main>
      </StatusContext.Provider>
    </>
  );
}
