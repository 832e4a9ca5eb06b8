// Stacked bars in SVG, one per bucket. Each bar is a named control: a screen reader hears
// "Tuesday: 3h 5m productive, 20m neutral", the arrow keys move between bars (one tab stop for the
// whole chart), and Enter or a click drills into the bar's period when it has one. Hovering or
// focusing a bar shows its breakdown, largest first, with the total; on a touch screen the first
// tap shows it and a second tap on the same bar drills.
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { formatDuration } from '../lib/format';
import { axisLabel, niceStep } from '../lib/axis';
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

// A drill made from the keyboard hands the focus to the chart of the period it opened, which
// mounts once that period's data is in; without this the focus would fall back to the page body.
let focusNextChart = false;

export function StackedBars({ title, bars }: { title: string; bars: Bar[] }) {
  const [wrap, width] = useWidth<HTMLDivElement>();
  const [active, setActive] = useState(0);
  const [tip, setTipState] = useState<number | null>(null);
  const tipRef = useRef<number | null>(null);
  const setTip = (v: number | null | ((old: number | null) => number | null)) => {
    tipRef.current = typeof v === 'function' ? v(tipRef.current) : v;
    setTipState(tipRef.current);
  };
  const pointer = useRef('mouse');
  const armed = useRef(false); // the bar tapped was already showing its breakdown
  const refs = useRef<(SVGGElement | null)[]>([]);
  const tipId = useId();
  const hintId = useId();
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

  useEffect(() => {
    if (!focusNextChart) return;
    focusNextChart = false;
    refs.current[0]?.focus();
  }, []);

  const ticks: number[] = [];
  for (let v = 0; v <= top + 0.5; v += step) ticks.push(v);

  const focusBar = (i: number) => {
    const n = Math.max(0, Math.min(bars.length - 1, i));
    setActive(n);
    refs.current[n]?.focus();
  };
  const drill = (i: number, fromKeyboard: boolean) => {
    const d = bars[i].drill;
    if (!d) return;
    focusNextChart = fromKeyboard;
    d.go();
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') focusBar(i + 1);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') focusBar(i - 1);
    else if (e.key === 'Home') focusBar(0);
    else if (e.key === 'End') focusBar(bars.length - 1);
    else if ((e.key === 'Enter' || e.key === ' ') && bars[i].drill) drill(i, true);
    else if (e.key === 'Escape') setTip(null);
    else return;
    e.preventDefault();
  };
  const onClick = (i: number) => {
    // A tap first shows what the bar holds; the drill needs a second tap on the same bar.
    if (pointer.current !== 'mouse' && !armed.current) {
      setTip(i);
      return;
    }
    drill(i, false);
  };

  const shown = tip !== null ? bars[tip] : null;
  const tipLeft = tip !== null ? Math.min(Math.max(AXIS + tip * slot + slot / 2, 90), Math.max(90, width - 90)) : 0;

  return (
    <div class="chart" ref={wrap} onPointerLeave={() => pointer.current === 'mouse' && setTip(null)}>
      <svg width={width} height={HEIGHT} role="group" aria-label={title} aria-describedby={hintId}>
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
              class={'bar' + (bar.drill ? ' drill' : '') + (bar.refused ? ' refused' : '') + (tip === i ? ' tipped' : '')}
              role={bar.drill ? 'button' : 'img'}
              tabIndex={i === active ? 0 : -1}
              aria-label={label}
              aria-describedby={tip === i ? tipId : undefined}
              onPointerDown={(e) => {
                pointer.current = (e as PointerEvent).pointerType || 'mouse';
                armed.current = tipRef.current === i;
              }}
              onPointerEnter={(e) => {
                if ((e as PointerEvent).pointerType === 'mouse') {
                  pointer.current = 'mouse';
                  setTip(i);
                }
              }}
              onClick={() => onClick(i)}
              onKeyDown={(e) => onKey(e as unknown as KeyboardEvent, i)}
              onFocus={() => {
                setActive(i);
                setTip(i);
              }}
              onBlur={() => setTip((v) => (v === i ? null : v))}
            >
              <rect class="hit" x={AXIS + i * slot} y={TOP} width={slot} height={plotH} />
              {parts.map((s) => {
                const h = (s.value / top) * plotH;
                acc += s.value;
                return <rect key={s.key} x={x} y={y(acc)} width={barW} height={Math.max(0, h)} fill={s.color} />;
              })}
            </g>
          );
        })}
        {/* The bars' short labels stand apart from the bars, whose names are the long labels. */}
        <g aria-hidden="true">
          {bars.map((bar, i) =>
            i % labelEvery === 0 ? (
              <text key={i} class={'axis' + (bar.refused ? ' refused' : '')} x={AXIS + i * slot + slot / 2} y={HEIGHT - 6} text-anchor="middle">
                {bar.short}
              </text>
            ) : null,
          )}
        </g>
      </svg>
      {shown && (
        <div class="tip" id={tipId} role="tooltip" style={{ left: `${tipLeft}px` }}>
          <div class="tip-head">
            <strong>{shown.long}</strong>
            <span class="num">{formatDuration(totals[tip!])}</span>
          </div>
          {shown.segments.some((s) => s.value > 0) ? (
            <ul>
              {[...shown.segments]
                .filter((s) => s.value > 0)
                .sort((a, b) => b.value - a.value)
                .map((s) => (
                  <li key={s.key}>
                    <span class="swatch" style={{ background: s.color }} aria-hidden="true" />
                    <span class="name">{s.name}</span>
                    <span class="num">{formatDuration(s.value)}</span>
                  </li>
                ))}
            </ul>
          ) : (
            <p class="muted small">{t('chart.nothing')}</p>
          )}
          {shown.drill && pointer.current !== 'mouse' && <p class="muted small">{t('chart.tapAgain')}</p>}
        </div>
      )}
      <p id={hintId} class="sr-only">
        {t('chart.hint')}
      </p>
    </div>
  );
}
