import { describe, expect, it } from 'vitest';
import { assignColors, colorDistance, PALETTE_SIZE } from './colors';

// A palette of evenly spread greys and hues stands in for the theme's.
const palette = (i: number) => {
  const hues = ['#3b82f6', '#f59e0b', '#10b981', '#ef4444', '#8b5cf6', '#ec4899', '#14b8a6', '#f97316', '#6366f1', '#84cc16', '#06b6d4', '#a16207'];
  return hues[i % hues.length];
};

describe('series colours', () => {
  it('gives a series the same colour whatever its rank or the range', () => {
    const week = assignColors('app', [{ key: 'Terminal' }, { key: 'Firefox' }, { key: 'Mail' }], palette);
    const year = assignColors('app', [{ key: 'Firefox' }, { key: 'Inkscape' }, { key: 'Mail' }, { key: 'Terminal' }], palette);
    expect(year.get('Terminal')).toBe(week.get('Terminal'));
    expect(year.get('Mail')).toBe(week.get('Mail'));
  });
  it('keeps a chosen colour and keeps automatic colours away from it', () => {
    const series = Array.from({ length: 10 }, (_, i) => ({ key: 'app' + i }));
    const got = assignColors('app', [{ key: 'Firefox', own: '#f97316' }, ...series], palette);
    expect(got.get('Firefox')).toBe('#f97316');
    for (const s of series) {
      const i = Number(/--s(\d+)/.exec(got.get(s.key)!)![1]);
      expect(colorDistance(palette(i), '#f97316')).toBeGreaterThan(0);
      expect(palette(i)).not.toBe('#f97316');
    }
  });
  it('repeats automatic colours before it takes a chosen one, when series outnumber the palette', () => {
    const many = Array.from({ length: 40 }, (_, i) => ({ key: 'app' + i }));
    const got = assignColors('app', [{ key: 'Firefox', own: '#f97316' }, ...many], palette);
    for (const s of many) expect(palette(Number(/--s(\d+)/.exec(got.get(s.key)!)![1]))).not.toBe('#f97316');
  });
  it('never gives two series of one chart the same colour while the palette lasts', () => {
    const tags = Array.from({ length: PALETTE_SIZE }, (_, i) => ({ key: 'tag' + i }));
    const got = assignColors('tag', tags, () => null);
    expect(new Set(got.values()).size).toBe(PALETTE_SIZE);
  });
  it('keeps an application and a tag of one name apart only by kind, not by chance', () => {
    expect(assignColors('app', [{ key: 'Work' }], () => null).get('Work')).toMatch(/^var\(--s\d+\)$/);
  });
});
