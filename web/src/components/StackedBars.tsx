// Stacked bars in SVG, one per bucket. Each bar is a named control: a screen reader hears
// "Tuesday: 3h 5m productive, 20m neutral", the arrow keys move between bars (one tab stop for the
// whole chart), and Enter or a click drills into the bar's period when it has one.
import { useRef, useState } from 'preact/hooks';
import { formatDuration } from '../lib/format';
import { t } from '../i18n';
import { useWidth } from './useWidth';

export interface Segment {
  key: string;
  name: string;
  value: number;
  color: string; // any CSS colour, usually var(--…)
}

export interface Bar {
  short: string;
  long: string;
  segments: Segment[];
  drill: { label: string; go: () => void } | null;
  refused?: boolean; // the bar could drill, but its period lies outside the recorded data
}

const HEIGHT = 220;
const AXIS = 48;
const BOTTOM = 22;
const TOP = 8;
const STEPS = [60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 432000, 864000, 1728000, 3456000];

// Axis labels stay short: whole hours as "12h".
function axisLabel(v: number): string {
  return v >= 3600 && v % 3600 === 0 ? `${v / 3600}h` : formatDuration(v);
}

function niceStep(max: number): number {
  for (const s of STEPS) if (max / s <= 4) return s;
  return Math.ceil(max / 4 / 86400) * 86400;
}

export function StackedBars({ title, bars }: { title: string; bars: Bar[] }) {
  const [wrap, width] = useWidth<HTMLDivElement>();
  const [active, setActive] = useState(0);
  const refs = useRef<(SVGGElement | null)[]>([]);
  const totals = bars.map((b) => b.segments.reduce((a, s) => a + s.value, 0));
  const max = Math.max(0, ...totals);
  const step = niceStep(Math.max(max, 60));
  const top = Math.max(step, Math.ceil(max / step) * step);
  const plotW = Math.max(40, width - AXIS - 4);
  const plotH = HEIGHT - BOTTOM - TOP;
  const slot = plotW / Math.max(1, bars.length);
  const barW = Math.max(2, Math.min(48, slot * 0.72));
  const labelEvery = Math.max(1, Math.ceil(28 / slot));
  const y = (v: number) => TOP + plotH - (v / top) * plotH;

  const ticks: number[] = [];
  for (let v = 0; v <= top + 0.5; v += step) ticks.push(v);

  const focusBar = (i: number) => {
    const n = Math.max(0, Math.min(bars.length - 1, i));
    setActive(n);
    refs.current[n]?.focus();
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') focusBar(i + 1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') focusBar(i - 1);
    else if (e.key === 'Home') focusBar(0);
    else if (e.key === 'End') focusBar(bars.length - 1);
    else if ((e.key === 'Enter' || e.key === ' ') && bars[i].drill) bars[i].drill!.go();
    else return;
    e.preventDefault();
  };

  return (
    <div class="chart" ref={wrap}>
      <svg width={width} height={HEIGHT} role="group" aria-label={title} aria-describedby="chart-hint">
        {ticks.map((v) => (
          <g key={v} aria-hidden="true">
            <line class="grid" x1={AXIS} x2={AXIS + plotW} y1={y(v)} y2={y(v)} />
            <text class="axis" x={AXIS - 6} y={y(v) + 4} text-anchor="end">
              {axisLabel(v)}
            </text>
          </g>
        ))}
        {bars.map((bar, i) => {
          const x = AXIS + i * slot + (slot - barW) / 2;
          let acc = 0;
          const parts = bar.segments.filter((s) => s.value > 0);
          const spoken = parts.length
            ? t('chart.bar', { label: bar.long, parts: parts.map((s) => `${formatDuration(s.value)} ${s.name}`).join(', ') })
            : t('chart.barEmpty', { label: bar.long });
          const label = bar.drill ? `${spoken}; ${t('chart.opens', { target: bar.drill.label })}` : spoken;
          return (
            <g
              key={i}
              ref={(el) => {
                refs.current[i] = el;
              }}
              class={'bar' + (bar.drill ? ' drill' : '') + (bar.refused ? ' refused' : '')}
              role={bar.drill ? 'button' : 'img'}
              tabIndex={i === active ? 0 : -1}
              aria-label={label}
              onClick={() => bar.drill?.go()}
              onKeyDown={(e) => onKey(e as unknown as KeyboardEvent, i)}
              onFocus={() => setActive(i)}
            >
              <title>{label}</title>
              <rect class="hit" x={AXIS + i * slot} y={TOP} width={slot} height={plotH} />
              {parts.map((s) => {
                const h = (s.value / top) * plotH;
                acc += s.value;
                return <rect key={s.key} x={x} y={y(acc)} width={barW} height={Math.max(0, h)} fill={s.color} />;
              })}
              {i % labelEvery === 0 && (
                <text class="axis" x={AXIS + i * slot + slot / 2} y={HEIGHT - 6} text-anchor="middle" aria-hidden="true">
                  {bar.short}
                </text>
              )}
            </g>
          );
        })}
      </svg>
      <p id="chart-hint" class="sr-only">
        {t('chart.hint')}
      </p>
    </div>
  );
}
