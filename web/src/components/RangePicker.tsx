// Granularity, previous / next, a date field bounded by the first recorded day and today, and a
// way back to today. Every change goes through the address.
import { t } from '../i18n';
import { periodTitle } from '../lib/labels';
import { formatDay, granularities, parseDay, rangeOf, stepRange, clampDay, compareDays, type Day, type Granularity } from '../lib/range';

export function RangePicker({
  g,
  day,
  first,
  last,
  go,
}: {
  g: Granularity;
  day: Day;
  first: Day;
  last: Day;
  go: (g: Granularity, day: Day) => void;
}) {
  const prev = stepRange(g, day, -1, first, last);
  const next = stepRange(g, day, 1, first, last);
  const range = rangeOf(g, day);
  return (
    <div class="range" role="group" aria-label={t('range.label')}>
      <div class="seg" role="group" aria-label={t('range.label')}>
        {granularities.map((x) => (
          <button type="button" aria-pressed={x === g} onClick={() => go(x, day)}>
            {t(('range.' + x) as 'range.daily')}
          </button>
        ))}
      </div>
      <div class="range-nav">
        <button type="button" class="icon" aria-label={t('range.previous')} title={t('range.previous')} disabled={!prev} onClick={() => prev && go(g, prev)}>
          ‹
        </button>
        <h1 class="period" aria-live="polite">
          {periodTitle(g, range)}
        </h1>
        <button type="button" class="icon" aria-label={t('range.next')} title={t('range.next')} disabled={!next} onClick={() => next && go(g, next)}>
          ›
        </button>
        <input
          type="date"
          aria-label={t('range.date')}
          value={formatDay(day)}
          min={formatDay(first)}
          max={formatDay(last)}
          onChange={(e) => {
            const d = parseDay((e.target as HTMLInputElement).value);
            if (d) go(g, clampDay(d, first, last));
          }}
        />
        <button type="button" disabled={compareDays(day, last) === 0} onClick={() => go(g, last)}>
          {t('range.today')}
        </button>
      </div>
    </div>
  );
}
