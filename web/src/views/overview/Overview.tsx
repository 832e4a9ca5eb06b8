import { useEffect, useState } from 'preact/hooks';
import type { Catalog, Dashboard, GoalProgress, Reminders as RemindersData } from '../../api/types';
import { t } from '../../i18n';
import { Ring } from '../../components/Ring';
import { StackedBars } from '../../components/StackedBars';
import { EmptyState } from '../../components/EmptyState';
import { TotalLine } from '../../components/SeriesChart';
import { HeatMap, WeekdayAverages } from '../../components/YearAtAGlance';
import type { DaySummary, PreviousPeriod } from '../../api/types';
import { formatDuration, formatDurationPrecise, productivityScore, totalsOf } from '../../lib/format';
import { clockTime, goalPeriodTitle } from '../../lib/labels';
import { goalTargetName } from '../../lib/names';
import { categoryBars, categoryColor, categoryName, chartCategories, type ChartContext } from '../../lib/series';

export function Overview({ data, catalog, ctx, fetchedAt }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext; fetchedAt: number }) {
  const totals = totalsOf(data.buckets);
  const score = productivityScore(totals);
  const all = data.total_seconds ?? totals.productive + totals.neutral + totals.distracting + totals.personal;
  return (
    <div class="grid-overview">
      <section class="card score-card" aria-labelledby="score-h">
        <h2 id="score-h">{t('score.title')}</h2>
        <div class="score-body">
          <Ring parts={chartCategories.map((c) => ({ key: c, name: categoryName(c), value: totals[c], color: categoryColor(c) }))} score={score} />
          <div>
            {score === null ? <p class="muted">{t('score.none')}</p> : <p class="muted small">{t('score.explain')}</p>}
            <TotalLine seconds={all} />
            {data.previous && <Compare now={all} before={data.previous.total_seconds} g={ctx.g} />}
            {data.previous && score !== null && <ScoreTrend score={score} previous={data.previous} days={data.days ?? []} g={ctx.g} />}
            <ul class="legend">
              {chartCategories.map((c) => (
                <li key={c}>
                  <span class="swatch" style={{ background: categoryColor(c) }} aria-hidden="true" />
                  {categoryName(c)} <span class="num">{formatDuration(totals[c])}</span>
                  {data.previous && <span class="delta small">{signed(totals[c] - data.previous[c])}</span>}
                </li>
              ))}
            </ul>
          </div>
        </div>
      </section>
      <section class="card chart-card" aria-labelledby="chart-h">
        <h2 id="chart-h">{t('chart.activity')}</h2>
        {all === 0 ? <EmptyState /> : <StackedBars title={t('chart.activity')} bars={categoryBars(ctx, data.buckets)} />}
      </section>
      {ctx.g === 'yearly' && <HeatMap days={data.days ?? []} range={ctx.range} first={ctx.first} last={ctx.last} />}
      {(ctx.g === 'monthly' || ctx.g === 'yearly') && <WeekdayAverages days={data.days ?? []} range={ctx.range} first={ctx.first} last={ctx.last} />}
      <Goals goals={data.goals ?? []} catalog={catalog} ctx={ctx} now={Math.floor(fetchedAt / 1000)} />
      {data.reminders && <Reminders r={data.reminders} fetchedAt={fetchedAt} />}
    </div>
  );
}

// A change in time: "+1h 5m", "−20m", "±0".
function signed(seconds: number): string {
  if (Math.abs(seconds) < 60 && seconds !== 0) return (seconds > 0 ? '+' : '−') + formatDuration(Math.abs(seconds));
  if (seconds === 0) return '±0';
  return (seconds > 0 ? '+' : '−') + formatDuration(Math.abs(seconds));
}

// The range's tracked time against the period before it.
function Compare({ now, before, g }: { now: number; before: number; g: string }) {
  const period = t(('compare.' + g) as 'compare.daily');
  const pct = before > 0 ? Math.round(((now - before) / before) * 100) : null;
  return (
    <p class="compare small">
      <span class={now >= before ? 'up' : 'down'} aria-hidden="true">
        {now >= before ? '▲' : '▼'}
      </span>{' '}
      {t('compare.total', { delta: signed(now - before), period })}
      {pct !== null && ` (${pct > 0 ? '+' : ''}${pct}%)`}
    </p>
  );
}

// The score against the period before, and a small line of the score day by day.
function ScoreTrend({ score, previous, days, g }: { score: number; previous: PreviousPeriod; days: DaySummary[]; g: string }) {
  const before = productivityScore(previous);
  const points = days.map((d) => productivityScore(d)).filter((v): v is number => v !== null);
  const period = t(('compare.' + g) as 'compare.daily');
  const text = before === null ? null : t('compare.score', { delta: (score - before > 0 ? '+' : score - before < 0 ? '−' : '±') + Math.abs(score - before), period });
  const w = 120;
  const h = 28;
  const line = points.length > 1 ? points.map((p, i) => `${((i / (points.length - 1)) * w).toFixed(1)},${(h - 2 - (p / 100) * (h - 4)).toFixed(1)}`).join(' ') : null;
  return (
    <p class="compare small">
      {text}
      {line && (
        <svg class="spark" width={w} height={h} role="img" aria-label={t('compare.trend', { from: points[0], to: points[points.length - 1] })}>
          <polyline points={line} fill="none" stroke="var(--accent)" stroke-width="1.5" />
        </svg>
      )}
    </p>
  );
}

function goalTarget(g: GoalProgress, catalog: Catalog | null): string {
  return goalTargetName(g.kind, g.target_key, catalog);
}

// A goal's status as the page shows it: a period that is over is met or missed (a kept limit is
// met), whatever its last percentage was; a running one keeps the tracker's live status.
export function shownStatus(g: GoalProgress, now: number): string {
  if (g.period_end > now) return g.status;
  if (g.direction === 'at_most') return g.seconds_so_far > g.seconds_target ? 'breached' : 'met';
  return g.seconds_so_far >= g.seconds_target ? 'met' : 'missed';
}

const periodOf = { daily: 'daily', weekly: 'weekly', monthly: 'monthly' } as const;

function Goals({ goals, catalog, ctx, now }: { goals: GoalProgress[]; catalog: Catalog | null; ctx: ChartContext; now: number }) {
  return (
    <section class="card goals-card" aria-labelledby="goals-h">
      <h2 id="goals-h">{t('goals.title')}</h2>
      {goals.length === 0 ? (
        <p class="muted">{t('goals.empty')}</p>
      ) : (
        <ul class="goals">
          {goals.map((g) => {
            const name = goalTarget(g, catalog);
            const rule = `${g.direction === 'at_most' ? '≤' : '≥'} ${formatDuration(g.seconds_target)} ${t(('goals.' + g.period) as 'goals.daily')}`;
            const state = shownStatus(g, now);
            const status = t(('status.' + state) as 'status.met');
            // When the view is not the goal's own period, say which day, week or month it is.
            const period = periodOf[g.period] !== ctx.g ? goalPeriodTitle(g.period, g.period_start, g.period_end) : null;
            return (
              <li key={g.id} class={'goal ' + state + ' ' + g.direction}>
                <div class="goal-line">
                  <span class="goal-name">{name}</span>
                  <span class="muted">{rule}</span>
                  {period && <span class="muted small">{t('goals.for', { period })}</span>}
                  <span class={'badge ' + state}>{status}</span>
                </div>
                <div
                  class="meter"
                  role="progressbar"
                  aria-label={`${name} ${rule}: ${status}`}
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={Math.min(100, g.percent)}
                  aria-valuetext={`${g.percent}%, ${t('goals.progress', { soFar: formatDuration(g.seconds_so_far), target: formatDuration(g.seconds_target) })}`}
                >
                  <span style={{ width: `${Math.min(100, g.percent)}%` }} />
                </div>
                <div class="small muted">
                  {t('goals.progress', { soFar: formatDuration(g.seconds_so_far), target: formatDuration(g.seconds_target) })} · {g.percent}%
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// The reminders count down locally every second from the streak the server reported, so the page
// does not have to ask the tracker each second.
function Reminders({ r, fetchedAt }: { r: RemindersData; fetchedAt: number }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  const elapsed = r.is_active ? Math.max(0, Math.floor((now - fetchedAt) / 1000)) : 0;
  const streak = r.streak_seconds + elapsed;
  const nowSec = Math.floor(now / 1000);
  return (
    <section class="card rem-card" aria-labelledby="rem-h">
      <h2 id="rem-h">{t('rem.title')}</h2>
      <ul class="reminders">
        {r.activity && (() => {
          const limit = r.activity.threshold_minutes * 60;
          const state = !r.is_active
            ? t('rem.idle')
            : streak >= limit
              ? t('rem.sent', { time: clockTime(nowSec - (streak - limit)) })
              : t('rem.in', { time: formatDurationPrecise(limit - streak) });
          return (
            <li>
              <span class="rem-name">{t('rem.activity')}</span>
              <span class="muted">{t('rem.activityRule', { minutes: r.activity.threshold_minutes })}</span>
              <span class="rem-state">{state}</span>
            </li>
          );
        })()}
        {r.break && (() => {
          const every = r.break.threshold_minutes * 60;
          const state = r.is_active ? t('rem.in', { time: formatDurationPrecise(every - (streak % every)) }) : t('rem.idle');
          return (
            <li>
              <span class="rem-name">{t('rem.break')}</span>
              <span class="muted">{t('rem.breakRule', { minutes: r.break.threshold_minutes })}</span>
              <span class="rem-state">{state}</span>
            </li>
          );
        })()}
      </ul>
    </section>
  );
}
