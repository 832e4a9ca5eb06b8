// Settings → Websites: a form that adds a rule (a host, or a host with a path, from typed text or
// a pasted address) with an optional display name, and the rules by their time in the range the
// data views show, each with its title, category, tag, colour and Remove.
import { useEffect, useState } from 'preact/hooks';
import { api, catalogApi } from '../../api/client';
import type { WebsiteInfo } from '../../api/types';
import { t } from '../../i18n';
import { errorText } from '../../lib/errors';
import { formatDuration } from '../../lib/format';
import { derivedColor } from '../../lib/series';
import { CategorySelect, ColorPicker, TagPicker, TitleEditor } from './Editors';
import { tagsOf } from './tags';
import type { SettingsProps } from './Settings';

// A pasted address made into a rule: no scheme, query, fragment or trailing slash. The tracker
// does the same; doing it here too keeps "://" and "?" out of the request's path.
export function cleanPasted(text: string): string {
  let s = text.trim();
  const at = s.indexOf('://');
  if (at > 0 && !/[/.]/.test(s.slice(0, at))) s = s.slice(at + 3);
  const cut = s.search(/[?#]/);
  if (cut >= 0) s = s.slice(0, cut);
  return s.replace(/\/+$/, '');
}

// What a typed entry becomes, as far as the page can tell before asking: the pasted parts gone and
// the name in lower case (the tracker also turns other scripts into their ASCII form).
export function previewRule(text: string): string {
  const rule = cleanPasted(text);
  const slash = rule.indexOf('/');
  return slash < 0 ? rule.toLowerCase() : rule.slice(0, slash).toLowerCase() + rule.slice(slash);
}

export function WebsitesSettings({ catalog, refreshCatalog, range }: SettingsProps) {
  const [entry, setEntry] = useState('');
  const [title, setTitle] = useState('');
  const [addError, setAddError] = useState('');
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const [seconds, setSeconds] = useState<Map<string, number>>(new Map());
  const [busy, setBusy] = useState(false);
  const rules = catalog?.websites ?? [];

  // Each rule's seconds in the viewed range, read again when the rules change.
  const key = rules.map((w) => w.host).join('\n');
  useEffect(() => {
    let live = true;
    api.dashboard('websites', range).then(
      (d) => live && setSeconds(new Map((d.website_summary ?? []).map((w) => [w.host, w.seconds]))),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [range.from, range.to, key]);

  if (!catalog) return <p class="muted">{t('state.loading')}</p>;
  const tags = tagsOf(catalog);
  const secondsOf = (w: WebsiteInfo) => seconds.get(w.host) ?? 0;
  const sorted = [...rules].sort((a, b) => secondsOf(b) - secondsOf(a) || (a.host < b.host ? -1 : a.host > b.host ? 1 : 0));

  const add = async (e: Event) => {
    e.preventDefault();
    setAddError('');
    setDone('');
    const rule = cleanPasted(entry);
    if (!rule) {
      setAddError(t('err.host_required'));
      return;
    }
    setBusy(true);
    try {
      await catalogApi.addWebsite(rule, title.trim() ? { title: title.trim() } : {});
      setEntry('');
      setTitle('');
      setDone(t('ws.added', { host: rule }));
      refreshCatalog();
    } catch (err) {
      setAddError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const edit = async (host: string, patch: Parameters<typeof catalogApi.updateWebsite>[1]) => {
    setError('');
    setDone('');
    try {
      await catalogApi.updateWebsite(host, patch);
      refreshCatalog();
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    }
  };

  const remove = async (w: WebsiteInfo) => {
    setError('');
    setDone('');
    try {
      await catalogApi.deleteWebsite(w.host);
      setDone(t('ws.removed', { host: w.host }));
      refreshCatalog();
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div class="settings-websites">
      <section class="card" aria-labelledby="site-add-h">
        <h2 id="site-add-h">{t('ws.add')}</h2>
        <form class="site-form" onSubmit={add} noValidate>
          <label>
            <span>{t('ws.entry')}</span>
            <input
              value={entry}
              placeholder="github.com"
              autoComplete="off"
              spellcheck={false}
              aria-describedby="site-hint"
              aria-invalid={!!addError}
              onInput={(e) => (setEntry((e.target as HTMLInputElement).value), setAddError(''))}
            />
          </label>
          <label>
            <span>{t('ws.displayName')}</span>
            <input value={title} placeholder={t('ws.optional')} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="primary" disabled={busy}>
            {t('ws.addButton')}
          </button>
        </form>
        <p class="muted small" id="site-hint">
          {t('ws.hint')}
        </p>
        {entry.trim() && previewRule(entry) !== entry.trim() && (
          <p class="small" aria-live="polite">
            {t('ws.preview', { rule: previewRule(entry) })}
          </p>
        )}
        {addError && (
          <p class="error" role="alert">
            {addError}
          </p>
        )}
      </section>
      <section class="card" aria-labelledby="sites-h">
        <h2 id="sites-h">{t('ws.title')}</h2>
        <p class="muted small">{t('ws.explain')}</p>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <p role="status" class="done">
          {done}
        </p>
        {sorted.length === 0 ? (
          <p class="muted">{t('ws.none')}</p>
        ) : (
          <ul class="entity-list" aria-label={t('ws.title')}>
            {sorted.map((w) => {
              const label = w.title || w.host;
              return (
                <li class="entity" key={w.host}>
                  <span class="entity-name">
                    <span class="entity-titles">
                      <TitleEditor title={w.title} name={w.host} label={t('ed.title', { name: w.host })} save={(title) => edit(w.host, { title })} />
                      {w.title && w.title !== w.host && <span class="muted small">{w.host}</span>}
                    </span>
                  </span>
                  <span class="num muted">{formatDuration(secondsOf(w))}</span>
                  <span class="entity-edit">
                    <CategorySelect value={w.category} label={t('ed.category', { name: label })} save={(category) => edit(w.host, { category })} />
                    <TagPicker value={w.tag} tags={tags} name={label} save={(tag) => edit(w.host, { tag })} />
                    <ColorPicker value={w.color} shown={w.color || derivedColor('website', w.host, catalog)} label={t('ed.color', { name: label })} save={(color) => edit(w.host, { color })} />
                    <button type="button" class="link danger" aria-label={t('ws.remove', { host: w.host })} title={t('ws.removeHint')} onClick={() => remove(w)}>
                      {t('as.removeShort')}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}
