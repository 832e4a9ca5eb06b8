// The productivity gauge: the score in the middle of a ring that splits the range's time by
// category.
import { t } from '../i18n';
import { formatDuration } from '../lib/format';

export interface RingPart {
  key: string;
  name: string;
  value: number;
  color: string;
}

export function Ring({ parts, score }: { parts: RingPart[]; score: number | null }) {
  const total = parts.reduce((a, p) => a + p.value, 0);
  const r = 52;
  const c = 2 * Math.PI * r;
  let offset = 0;
  const spoken = total
    ? parts.filter((p) => p.value > 0).map((p) => `${p.name} ${formatDuration(p.value)} (${Math.round((p.value / total) * 100)}%)`).join(', ')
    : t('empty.range');
  return (
    <svg class="ring" viewBox="0 0 140 140" width="136" height="136" role="img" aria-label={`${t('score.title')}: ${score === null ? '–' : score}. ${t('score.ring')}: ${spoken}`}>
      <circle cx="70" cy="70" r={r} class="ring-track" />
      {total > 0 &&
        parts.map((p) => {
          if (p.value <= 0) return null;
          const len = (p.value / total) * c;
          const el = (
            <circle
              key={p.key}
              cx="70"
              cy="70"
              r={r}
              fill="none"
              stroke={p.color}
              stroke-width="14"
              stroke-dasharray={`${len} ${c - len}`}
              stroke-dashoffset={-offset}
              transform="rotate(-90 70 70)"
            />
          );
          offset += len;
          return el;
        })}
      <text x="70" y="82" text-anchor="middle" class="ring-score" aria-hidden="true">
        {score === null ? '–' : score}
      </text>
    </svg>
  );
}
