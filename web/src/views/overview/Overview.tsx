import { useEffect, useState } from 'preact/hooks';
import type { Catalog, Dashboard, GoalProgress, Reminders as RemindersData } from '../../api/types';
import { t } from '../../i18n';
import { Ring } from '../../components/Ring';
import { StackedBars } from '../../components/StackedBars';
import { formatDuration, formatDurationPrecise, productivityScore, totalsOf } from '../../lib/format';
import { clockTime } from '../../lib/labels';
import { goalTargetName } from '../../lib/names';
import { categoryBars, categoryColor, categoryName, chartCategories, type ChartContext } from '../../lib/series';

export function Overview({ data, catalog, ctx, fetchedAt }: { data: Dashboard; catalog: Catalog | null; ctx: ChartContext; fetchedAt: number }) {
  const totals = totalsOf(data.buckets);
  const score = productivityScore(totals);
  const all = totals.productive + totals.neutral + totals.distracting + totals.personal;
  return (
    <div class="grid-overview">
      <section class="card score-card" aria-labelledby="score-h">
        <h2 id="score-h">{t('score.title')}</h2>
        <div class="score-body">
          <Ring parts={chartCategories.map((c) => ({ key: c, name: categoryName(c), value: totals[c], color: categoryColor(c) }))} score={score} />
          <div>
            {score === null ? <p class="muted">{t('score.none')}</p> : <p class="muted small">{t('score.explain')}</p>}
            <p>
              <span class="muted">{t('total.tracked')}: </span>
              <strong data-total={all} title={formatDurationPrecise(all)}>
                {formatDuration(all)}
              </strong>
            </p>
            <ul class="legend">
              {chartCategories.map((c) => (
                <li key={c}>
                  <span class="swatch" style={{ background: categoryColor(c) }} aria-hidden="true" />
                  {categoryName(c)} <span class="num">{formatDuration(totals[c])}</span>
                </li>
              ))}
            </ul>
          </div>
        </div>
      </section>
      <section class="card chart-card" aria-labelledby="chart-h">
        <h2 id="chart-h">{t('chart.activity')}</h2>
        {all === 0 && <p class="muted">{t('empty.range')}</p>}
        <StackedBars title={t('chart.activity')} bars={categoryBars(ctx, data.buckets)} />
      </section>
      <Goals goals={data.goals ?? []} catalog={catalog} />
      {data.reminders && <Reminders r={data.reminders} fetchedAt={fetchedAt} />}
    </div>
  );
}

function goalTarget(g: GoalProgress, catalog: Catalog | null): string {
  return goalTargetName(g.kind, g.target_key, catalog);
}

function Goals({ goals, catalog }: { goals: GoalProgress[]; catalog: Catalog | null }) {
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
            const status = t(('status.' + g.status) as 'status.met');
            return (
              <li key={g.id} class={'goal ' + g.status}>
                <div class="goal-line">
                  <span class="goal-name">{name}</span>
                  <span class="muted">{rule}</span>
                  <span class={'badge ' + g.status}>{status}</span>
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
