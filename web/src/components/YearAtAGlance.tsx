// The year at a glance: a calendar heat map of each day's tracked time (weeks across, weekdays
// down), and the average day per weekday over the days the range has had so far. Both come from
// the overview's per-day totals.
import type { DaySummary } from '../api/types';
import { language, t } from '../i18n';
import { formatDuration } from '../lib/format';
import { addDays, compareDays, dateOf, dayFromNumber, dayNumber, lastDayOf, weekdayIndex, weekStart, type Day, type Range } from '../lib/range';

function totalOf(d: DaySummary): number {
  return d.productive + d.neutral + d.distracting + d.personal;
}

// The days a range has had up to today, from its first day or from the first recorded day.
function daysSoFar(range: Range, first: Day, last: Day): [Day, Day] | null {
  const from = compareDays(range.start, first) < 0 ? first : range.start;
  const end = lastDayOf(range);
  const to = compareDays(end, last) > 0 ? last : end;
  return compareDays(from, to) > 0 ? null : [from, to];
}

const CELL = 12;
const GAP = 2;

export function HeatMap({ days, range, first, last }: { days: DaySummary[]; range: Range; first: Day; last: Day }) {
  const byDay = new Map(days.map((d) => [d.day, totalOf(d)]));
  const start = range.start;
  const end = lastDayOf(range);
  const lead = weekdayIndex(dateOf(start).getDay()); // the chart's rows: weekdays from the week's first
  const count = dayNumber(end) - dayNumber(start) + 1;
  const weeks = Math.ceil((lead + count) / 7);
  const values = [...byDay.values()].filter((v) => v > 0).sort((a, b) => a - b);
  // Four steps at the quartiles of the days with time, so one long day does not pale the rest.
  const q = (p: number) => values[Math.min(values.length - 1, Math.floor(p * values.length))] ?? 0;
  const steps = [q(0.25), q(0.5), q(0.75)];
  const level = (v: number) => (v <= 0 ? 0 : v <= steps[0] ? 1 : v <= steps[1] ? 2 : v <= steps[2] ? 3 : 4);
  const month = new Intl.DateTimeFormat(language(), { month: 'short' });
  const long = new Intl.DateTimeFormat(language(), { weekday: 'long', month: 'long', day: 'numeric' });
  let busiest: { day: number; v: number } | null = null;
  for (const [day, v] of byDay) if (!busiest || v > busiest.v) busiest = { day, v };
  const active = values.length;
  const summary = busiest
    ? t('heat.summary', { days: active, day: long.format(dateOf(dayFromNumber(busiest.day))), time: formatDuration(busiest.v) })
    : t('empty.range');
  const width = 28 + weeks * (CELL + GAP);
  const height = 16 + 7 * (CELL + GAP);
  const cells = [];
  const labels = [];
  for (let i = 0; i < count; i++) {
    const day = addDays(start, i);
    const n = dayNumber(day);
    const col = Math.floor((lead + i) / 7);
    const row = (lead + i) % 7;
    const future = compareDays(day, last) > 0 || compareDays(day, first) < 0;
    const v = byDay.get(n) ?? 0;
    cells.push(
      <rect
        key={n}
        x={28 + col * (CELL + GAP)}
        y={16 + row * (CELL + GAP)}
        width={CELL}
        height={CELL}
        rx={2}
        class={'heat l' + (future ? 'x' : level(v))}
      >
        <title>{`${long.format(dateOf(day))}: ${formatDuration(v)}`}</title>
      </rect>,
    );
    if (day.d === 1) {
      labels.push(
        <text key={'m' + n} class="axis" x={28 + col * (CELL + GAP)} y={11}>
          {month.format(dateOf(day))}
        </text>,
      );
    }
  }
  const weekday = new Intl.DateTimeFormat(language(), { weekday: 'narrow' });
  return (
    <section class="card heat-card" aria-labelledby="heat-h">
      <h2 id="heat-h">{t('heat.title')}</h2>
      <div class="heat-wrap">
        <svg viewBox={`0 0 ${width} ${height}`} role="img" aria-label={`${t('heat.title')}: ${summary}`}>
          {labels}
          {[1, 3, 5].map((r) => (
            <text key={r} class="axis" x={0} y={16 + r * (CELL + GAP) + CELL - 2} aria-hidden="true">
              {weekday.format(new Date(2023, 0, 1 + ((r + weekStart()) % 7)))}
            </text>
          ))}
          {cells}
        </svg>
      </div>
      <p class="muted small">{summary}</p>
      <p class="heat-key small muted" aria-hidden="true">
        {t('heat.less')} {[0, 1, 2, 3, 4].map((l) => <span key={l} class={'heat-swatch heat l' + l} />)} {t('heat.more')}
      </p>
    </section>
  );
}

export function WeekdayAverages({ days, range, first, last }: { days: DaySummary[]; range: Range; first: Day; last: Day }) {
  const span = daysSoFar(range, first, last);
  const sums = [0, 0, 0, 0, 0, 0, 0];
  const counts = [0, 0, 0, 0, 0, 0, 0];
  if (span) {
    const byDay = new Map(days.map((d) => [d.day, totalOf(d)]));
    for (let day = span[0]; compareDays(day, span[1]) <= 0; day = addDays(day, 1)) {
      const w = dateOf(day).getDay();
      counts[w] += 1;
      sums[w] += byDay.get(dayNumber(day)) ?? 0;
    }
  }
  const avg = sums.map((s, i) => (counts[i] ? s / counts[i] : 0));
  const max = Math.max(1, ...avg);
  const name = new Intl.DateTimeFormat(language(), { weekday: 'long' });
  return (
    <section class="card weekday-card" aria-labelledby="wd-h">
      <h2 id="wd-h">{t('weekday.title')}</h2>
      <table class="weekday-table">
        <thead>
          <tr>
            <th scope="col">{t('weekday.day')}</th>
            <th scope="col" class="num">
              {t('weekday.average')}
            </th>
            <th scope="col" class="share-col">
              <span class="sr-only">{t('list.share')}</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {[0, 1, 2, 3, 4, 5, 6].map((i) => (i + weekStart()) % 7).map((w) => (
            <tr key={w}>
              <th scope="row">{name.format(new Date(2023, 0, 1 + w))}</th>
              <td class="num">{formatDuration(avg[w])}</td>
              <td class="share-col">
                <span class="share" aria-hidden="true">
                  <span style={{ width: `${(avg[w] / max) * 100}%`, background: 'var(--accent)' }} />
                </span>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
