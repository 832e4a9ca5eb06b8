// Settings → Apps: every application the tracker has seen, most used first, with its title,
// category, tag and colour, and Remove. Applications hardly used lately fold into a group of their
// own, and a search narrows the list. Below, the tags themselves: rename (onto another tag merges
// the two), colour, delete.
import { useState } from 'preact/hooks';
import { api, catalogApi, goalsApi } from '../../api/client';
import type { AppInfo, Catalog } from '../../api/types';
import { t } from '../../i18n';
import { errorText } from '../../lib/errors';
import { formatDuration } from '../../lib/format';
import { categoryColor, derivedColor } from '../../lib/series';
import { CategorySelect, ColorPicker, Confirm, TagPicker, TitleEditor } from './Editors';
import { goalText } from './Goals';
import { tagsOf } from './tags';
import type { SettingsProps } from './Settings';

// Fewer recent seconds than this puts an application under "Infrequently used".
const RECENT_MIN = 300;

export function byLifetime(a: AppInfo, b: AppInfo): number {
  return b.lifetime_seconds - a.lifetime_seconds || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}

// The applications in order, split into the frequently and the infrequently used; the split is
// made only when both sides have members.
export function groupApps(apps: AppInfo[]): { frequent: AppInfo[]; rare: AppInfo[] } {
  const sorted = [...apps].sort(byLifetime);
  const frequent = sorted.filter((a) => a.recent_seconds >= RECENT_MIN);
  const rare = sorted.filter((a) => a.recent_seconds < RECENT_MIN);
  return frequent.length && rare.length ? { frequent, rare } : { frequent: sorted, rare: [] };
}

interface Removal {
  app: AppInfo;
  goals: string[];
  websiteSeconds: number | null;
}

export function AppsSettings({ catalog, refreshCatalog }: SettingsProps) {
  const [query, setQuery] = useState('');
  const [error, setError] = useState('');
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [done, setDone] = useState('');

  if (!catalog) return <p class="muted">{t('state.loading')}</p>;
  const tags = tagsOf(catalog);
  const q = query.trim().toLowerCase();
  const matching = catalog.apps.filter((a) => !q || a.name.toLowerCase().includes(q) || a.title.toLowerCase().includes(q));
  const { frequent, rare } = groupApps(matching);

  const edit = async (name: string, patch: Parameters<typeof catalogApi.updateApp>[1]) => {
    setError('');
    setDone('');
    try {
      await catalogApi.updateApp(name, patch);
      refreshCatalog();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };

  // The confirmation names what goes: the recorded time, a browser's website time, the goals.
  const askRemove = async (app: AppInfo) => {
    setError('');
    setDone('');
    try {
      const goals = (await goalsApi.list()).filter((g) => g.kind === 'app' && g.target_key === app.name).map((g) => goalText(g, catalog));
      let websiteSeconds: number | null = null;
      if (app.is_browser) {
        const from = catalog.data_from ?? 0;
        const d = await api.dashboard('all', { from, to: Math.floor(Date.now() / 1000) + 3600, bucket: 'month' });
        const whole = (d.summary ?? []).filter((r) => r.app === app.name).reduce((s, r) => s + r.seconds, 0);
        const own = (d.app_residual_buckets ?? []).filter((r) => r.app === app.name).reduce((s, r) => s + r.seconds, 0);
        websiteSeconds = Math.max(0, whole - own);
      }
      setRemoval({ app, goals, websiteSeconds });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const remove = async (r: Removal) => {
    setRemoval(null);
    try {
      await catalogApi.deleteApp(r.app.name);
      setDone(t('as.removed', { name: r.app.title || r.app.name }));
      refreshCatalog();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const row = (a: AppInfo) => {
    const label = a.title || a.name;
    return (
      <li class="entity" key={a.name}>
        <span class="entity-name">
          {a.has_icon ? <img class="app-icon" src={api.appIconURL(a.name)} alt="" width={20} height={20} loading="lazy" /> : <span class="app-icon blank" aria-hidden="true">{[...label][0]?.toUpperCase()}</span>}
          <span class="entity-titles">
            <TitleEditor title={a.title} name={a.name} label={t('ed.title', { name: a.name })} save={(title) => edit(a.name, { title })} />
            {a.title && a.title !== a.name && <span class="muted small">{a.name}</span>}
          </span>
        </span>
        <span class="num muted" title={t('as.lifetime')}>
          {formatDuration(a.lifetime_seconds)}
        </span>
        <span class="entity-edit">
          <CategorySelect value={a.category} label={t('ed.category', { name: label })} save={(category) => edit(a.name, { category })} />
          <TagPicker value={a.tag} tags={tags} name={label} save={(tag) => edit(a.name, { tag })} />
          <ColorPicker value={a.color} shown={a.color || (a.category === 'ignore' ? categoryColor('ignore') : derivedColor('app', a.name, catalog))} label={t('ed.color', { name: label })} save={(color) => edit(a.name, { color })} />
          <button type="button" class="link danger" aria-label={t('as.remove', { name: label })} onClick={() => askRemove(a)}>
            {t('as.removeShort')}
          </button>
        </span>
      </li>
    );
  };

  return (
    <div class="settings-apps">
      <section class="card" aria-labelledby="apps-h">
        <div class="card-head">
          <h2 id="apps-h">{t('as.title')}</h2>
          <input type="search" class="search" aria-label={t('as.search')} placeholder={t('as.search')} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        </div>
        <p class="muted small">{t('as.explain')}</p>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <p role="status" class="done">
          {done}
        </p>
        {catalog.apps.length === 0 ? (
          <p class="muted">{t('as.none')}</p>
        ) : matching.length === 0 ? (
          <p class="muted">{t('as.noMatch')}</p>
        ) : (
          <>
            <ul class="entity-list" aria-label={t('as.title')}>
              {frequent.map(row)}
            </ul>
            {rare.length > 0 && (
              <details class="rare">
                <summary>
                  {t('as.rare')} <span class="muted">({rare.length})</span>
                </summary>
                <ul class="entity-list" aria-label={t('as.rare')}>
                  {rare.map((a) => row(a))}
                </ul>
              </details>
            )}
          </>
        )}
      </section>
      <TagsCard catalog={catalog} refreshCatalog={refreshCatalog} />
      {removal && (
        <Confirm title={t('as.confirmTitle', { name: removal.app.title || removal.app.name })} action={t('as.removeShort')} onConfirm={() => remove(removal)} onCancel={() => setRemoval(null)}>
          <p>{t('as.confirmTime', { time: formatDuration(removal.app.lifetime_seconds) })}</p>
          {removal.websiteSeconds !== null && <p>{t('as.confirmWebsites', { time: formatDuration(removal.websiteSeconds) })}</p>}
          {removal.goals.length > 0 ? (
            <>
              <p>{t('as.confirmGoals', { count: removal.goals.length })}</p>
              <ul>
                {removal.goals.map((g) => (
                  <li>{g}</li>
                ))}
              </ul>
            </>
          ) : (
            <p>{t('as.confirmNoGoals')}</p>
          )}
          <p class="muted small">{t('as.confirmAgain')}</p>
        </Confirm>
      )}
    </div>
  );
}

function TagsCard({ catalog, refreshCatalog }: { catalog: Catalog; refreshCatalog: () => void }) {
  const [error, setError] = useState('');
  const [removing, setRemoving] = useState<string | null>(null);
  const tags = tagsOf(catalog);
  const call = async (fn: () => Promise<unknown>) => {
    setError('');
    try {
      await fn();
      refreshCatalog();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };
  const uses = (tag: string) => catalog.apps.filter((a) => a.tag === tag).length + catalog.websites.filter((w) => w.tag === tag).length;
  return (
    <section class="card" aria-labelledby="tags-h">
      <h2 id="tags-h">{t('ts.title')}</h2>
      <p class="muted small">{t('ts.explain')}</p>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {tags.length === 0 ? (
        <p class="muted">{t('ts.none')}</p>
      ) : (
        <ul class="entity-list" aria-label={t('ts.title')}>
          {tags.map((tag) => (
            <li class="entity" key={tag}>
              <span class="entity-name">
                <TitleEditor title={tag} name={tag} label={t('ts.rename', { tag })} buttonLabel={t('ts.rename', { tag })} reset={false} save={(name) => call(() => catalogApi.updateTag(tag, { name }))} />
              </span>
              <span class="muted small">{t('ts.uses', { count: uses(tag) })}</span>
              <span class="entity-edit">
                <ColorPicker value={catalog.tag_colors[tag] ?? ''} shown={catalog.tag_colors[tag] || derivedColor('tag', tag, catalog)} label={t('tags.color', { tag })} save={(color) => call(() => catalogApi.updateTag(tag, { color }))} />
                <button type="button" class="link danger" aria-label={t('ts.delete', { tag })} onClick={() => setRemoving(tag)}>
                  {t('as.removeShort')}
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {removing !== null && (
        <Confirm
          title={t('ts.confirmTitle', { tag: removing })}
          action={t('as.removeShort')}
          onConfirm={() => {
            const tag = removing;
            setRemoving(null);
            call(() => catalogApi.deleteTag(tag));
          }}
          onCancel={() => setRemoving(null)}
        >
          <p>{t('ts.confirmBody')}</p>
        </Confirm>
      )}
    </section>
  );
}
