// One colour per application, website, tag and category, the same in every view and range: the
// colour the user chose when there is one, otherwise a colour of the automatic palette derived
// from the entity's name. Within one chart a derived colour moves on to the next free palette
// entry when another series already shows it or when it would sit next to a colour a user chose,
// so no two series of a chart look alike.

// The automatic palette: custom properties --s0 … --s23 of the theme.
export const PALETTE_SIZE = 24;

export function paletteVar(i: number): string {
  return `var(--s${((i % PALETTE_SIZE) + PALETTE_SIZE) % PALETTE_SIZE})`;
}

// FNV-1a over the UTF-16 units: small, and stable across browsers and releases.
export function nameHash(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export function validColor(c: string | undefined | null): c is string {
  return !!c && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(c);
}

function rgb(hex: string): [number, number, number] | null {
  let c = hex.trim();
  if (/^#[0-9a-fA-F]{3}$/.test(c)) c = '#' + [...c.slice(1)].map((x) => x + x).join('');
  if (!/^#[0-9a-fA-F]{6}$/.test(c)) return null;
  return [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16)];
}

// A rough perceptual distance (the "redmean" weighting), 0 for equal colours, about 765 at most.
export function colorDistance(a: string, b: string): number {
  const x = rgb(a);
  const y = rgb(b);
  if (!x || !y) return Infinity;
  const r = (x[0] + y[0]) / 2;
  const dr = x[0] - y[0];
  const dg = x[1] - y[1];
  const db = x[2] - y[2];
  return Math.sqrt((2 + r / 256) * dr * dr + 4 * dg * dg + (2 + (255 - r) / 256) * db * db);
}

// Colours closer than this to a chosen one are passed over.
const NEAR = 90;

export interface ColorRequest {
  key: string; // the series key (name of the application, rule, tag)
  own?: string; // the colour the user chose, if any
}

// The palette's colours as the current theme draws them, so chosen colours can be compared with
// them; tests pass their own.
export type PaletteHex = (i: number) => string | null;

export function themePalette(): PaletteHex {
  const style = typeof document !== 'undefined' ? getComputedStyle(document.documentElement) : null;
  return (i) => style?.getPropertyValue(`--s${i}`).trim() || null;
}

// Colours for the series of one chart, keyed by series key. `kind` keeps an application and a tag
// of the same name apart.
export function assignColors(kind: string, series: ColorRequest[], palette: PaletteHex = themePalette()): Map<string, string> {
  const out = new Map<string, string>();
  const chosen: string[] = [];
  for (const s of series) {
    if (validColor(s.own)) {
      out.set(s.key, s.own);
      chosen.push(s.own);
    }
  }
  const taken = new Set<number>();
  const nearChosen = (i: number) => {
    const hex = palette(i);
    return !!hex && chosen.some((c) => colorDistance(c, hex) < NEAR);
  };
  // Series in name order, so the outcome does not depend on this range's ranking.
  const rest = series.filter((s) => !validColor(s.own)).sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  for (const s of rest) {
    const start = nameHash(kind + '\u0000' + s.key) % PALETTE_SIZE;
    let pick = -1;
    for (let step = 0; step < PALETTE_SIZE; step++) {
      const i = (start + step) % PALETTE_SIZE;
      if (!taken.has(i) && !nearChosen(i)) {
        pick = i;
        break;
      }
    }
    // More series than free colours: repeat an automatic colour rather than take a chosen one.
    if (pick < 0) {
      for (let step = 0; step < PALETTE_SIZE; step++) {
        const i = (start + step) % PALETTE_SIZE;
        if (!nearChosen(i)) {
          pick = i;
          break;
        }
      }
    }
    if (pick < 0) pick = start;
    taken.add(pick);
    out.set(s.key, paletteVar(pick));
  }
  return out;
}
