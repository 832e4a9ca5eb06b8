// A view's series as a table: a check box that shows or hides the series in the chart (remembered
// in this browser), its colour, its name, its time and its share, with show all / hide all /
// invert above. Rows may carry details (the apps and websites under a tag or a category). A long
// list shows its largest entries first, with a button for the rest.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { formatDuration, formatDurationPrecise } from '../lib/format';
export { useHidden } from '../lib/hidden';

// Rows shown before "Show all".
export const LIST_TOP = 12;

export interface SeriesRow {
  key: string;
  name: string;
  seconds: number;
  color: string;
  swatch?: ComponentChildren; // replaces the colour square (an editor of the colour)
  lead?: ComponentChildren; // before the name (an icon)
  tail?: ComponentChildren; // after the time (a colour editor)
  details?: { key: string; name: string; kind: string; seconds: number }[];
}

export function SeriesTable({
  caption,
  rows,
  hidden,
  onHidden,
}: {
  caption: string;
  rows: SeriesRow[];
  hidden: Set<string>;
  onHidden: (next: Set<string>) => void;
}) {
  const [all, setAll] = useState(false);
  const total = rows.reduce((a, r) => a + r.seconds, 0);
  if (rows.length === 0) return null;
  // Hidden rows stay in view, wherever they rank, so they can be shown again.
  const listed = all || rows.length <= LIST_TOP + 2 ? rows : rows.filter((r, i) => i < LIST_TOP || hidden.has(r.key));
  const toggle = (key: string) => {
    const next = new Set(hidden);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    onHidden(next);
  };
  const hiddenCount = rows.filter((r) => hidden.has(r.key)).length;
  return (
    <section class="card series" aria-label={t('list.caption', { name: caption })}>
      <div class="series-head">
        <h2>{caption}</h2>
        <div class="series-actions">
          {hiddenCount > 0 && <span class="muted">{t('series.hidden', { count: hiddenCount })}</span>}
          <button type="button" class="link" onClick={() => onHidden(new Set([...hidden].filter((k) => !rows.some((r) => r.key === k))))}>
            {t('series.showAll')}
          </button>
          <button type="button" class="link" onClick={() => onHidden(new Set([...hidden, ...rows.map((r) => r.key)]))}>
            {t('series.hideAll')}
          </button>
          <button
            type="button"
            class="link"
            onClick={() => {
              const next = new Set([...hidden].filter((k) => !rows.some((r) => r.key === k)));
              for (const r of rows) if (!hidden.has(r.key)) next.add(r.key);
              onHidden(next);
            }}
          >
            {t('series.invert')}
          </button>
        </div>
      </div>
      <table>
        <thead>
          <tr>
            <th scope="col">{t('list.name')}</th>
            <th scope="col" class="num">
              {t('list.time')}
            </th>
            <th scope="col" class="share-col">
              {t('list.share')}
            </th>
          </tr>
        </thead>
        <tbody>
          {listed.map((r) => {
            const off = hidden.has(r.key);
            const pct = total ? (r.seconds / total) * 100 : 0;
            return (
              <>
                <tr key={r.key} class={off ? 'off' : ''}>
                  <th scope="row">
                    <span class="series-cell">
                      <label class="series-name">
                        <input type="checkbox" checked={!off} onChange={() => toggle(r.key)} />
                        {!r.swatch && <span class="swatch" style={{ background: r.color }} aria-hidden="true" />}
                        {r.lead}
                        <span class="name">{r.name}</span>
                      </label>
                      {r.swatch}
                      {r.tail}
                    </span>
                  </th>
                  <td class="num" title={formatDurationPrecise(r.seconds)}>
                    {formatDuration(r.seconds)}
                  </td>
                  <td class="share-col">
                    <span class="share" role="img" aria-label={`${Math.round(pct)}%`}>
                      <span style={{ width: `${pct}%`, background: r.color }} />
                    </span>
                  </td>
                </tr>
                {r.details && r.details.length > 0 && (
                  <tr key={r.key + '/details'} class="details">
                    <td colSpan={3}>
                      <ul aria-label={`${r.name}: ${t('list.entries')}`}>
                        {r.details.map((d) => (
                          <li key={d.kind + d.key}>
                            <span class="kind">{d.kind === 'website' ? t('kind.website') : t('kind.app')}</span>
                            <span class="name">{d.name}</span>
                            <span class="num">{formatDuration(d.seconds)}</span>
                          </li>
                        ))}
                      </ul>
                    </td>
                  </tr>
                )}
              </>
            );
          })}
        </tbody>
      </table>
      {listed.length < rows.length && (
        <button type="button" class="more" onClick={() => setAll(true)}>
          {t('list.showAll', { count: rows.length })}
        </button>
      )}
    </section>
  );
}
