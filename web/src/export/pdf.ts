// The PDF of a view: a title, the period, tables of categories, tags, applications and websites
// with their time, and page numbers. Text is set in the Noto Sans fonts the tracker serves under
// fonts/ (gzip files this page inflates itself); the Japanese, Korean and Chinese fonts are fetched
// only when a name needs one, and every font is subset to the glyphs the document uses, so a PDF
// of a few Latin names stays small. This module, pdf-lib and fontkit load only when a PDF is made.
import * as fontkit from 'fontkit';
import { PDFDocument, rgb, type PDFFont, type PDFPage } from 'pdf-lib';
import { language, t } from '../i18n';
import { cellText as periodOrText, type Cell, type Column, type Report, type Table } from './report';

type FontId = 'latin' | 'jp' | 'kr' | 'sc' | 'tc';
const fontFiles: Record<FontId, string> = {
  latin: 'NotoSans-Regular',
  jp: 'NotoSansJP-Regular',
  kr: 'NotoSansKR-Regular',
  sc: 'NotoSansSC-Regular',
  tc: 'NotoSansTC-Regular',
};
const cjkFonts: FontId[] = ['jp', 'kr', 'sc', 'tc'];

// pdf-lib takes a fontkit whose subsets stream their bytes out; fontkit 2, whose subsetting keeps
// every glyph outline intact (the fork pdf-lib suggests loses most of Noto Sans's glyphs), hands
// the subset back in one piece. This adapter gives pdf-lib the stream it reads.
const streamingFontkit = {
  create(data: Uint8Array) {
    const font = fontkit.create(data);
    const createSubset = font.createSubset.bind(font);
    return Object.assign(font, {
      createSubset() {
        const subset = createSubset();
        return Object.assign(subset, {
          encodeStream() {
            const handlers: Record<string, (x?: unknown) => void> = {};
            const stream = {
              on(event: string, fn: (x?: unknown) => void) {
                handlers[event] = fn;
                return stream;
              },
            };
            queueMicrotask(() => {
              try {
                handlers.data?.(subset.encode());
                handlers.end?.();
              } catch (e) {
                handlers.error?.(e);
              }
            });
            return stream;
          },
        });
      },
    });
  },
} as unknown as Parameters<PDFDocument['registerFontkit']>[0];

// Fetched fonts stay for the life of the page: a second export needs no download.
const fontBytes = new Map<FontId, Promise<Uint8Array>>();

function loadFont(id: FontId): Promise<Uint8Array> {
  let p = fontBytes.get(id);
  if (!p) {
    p = (async () => {
      const res = await fetch(`/fonts/${fontFiles[id]}.ttf.gz`, { credentials: 'same-origin' });
      if (!res.ok || !res.body) throw new Error(`font ${fontFiles[id]}: HTTP ${res.status}`);
      const inflated = res.body.pipeThrough(new DecompressionStream('gzip'));
      return new Uint8Array(await new Response(inflated).arrayBuffer());
    })();
    p.catch(() => fontBytes.delete(id));
    fontBytes.set(id, p);
  }
  return p;
}

const isHangul = (cp: number) =>
  (cp >= 0x1100 && cp <= 0x11ff) || (cp >= 0x3130 && cp <= 0x318f) || (cp >= 0xa960 && cp <= 0xa97f) || (cp >= 0xac00 && cp <= 0xd7ff);
const isKana = (cp: number) => (cp >= 0x3040 && cp <= 0x30ff) || (cp >= 0x31f0 && cp <= 0x31ff) || (cp >= 0xff65 && cp <= 0xff9f);

// The CJK font for a text's characters outside the Latin font: its script where kana or Hangul
// say which, otherwise the page's language (Han characters are drawn the way its readers expect).
function preferredCJK(text: string): FontId {
  let kana = false;
  let hangul = false;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    kana ||= isKana(cp);
    hangul ||= isHangul(cp);
  }
  if (kana) return 'jp';
  if (hangul) return 'kr';
  switch (language()) {
    case 'ja':
      return 'jp';
    case 'ko':
      return 'kr';
    case 'zh-TW':
      return 'tc';
    default:
      return 'sc';
  }
}

interface Run {
  text: string;
  font: PDFFont;
}

// The fonts of one document, and the way a text is split into runs each font can draw.
class Fonts {
  private covers = new Map<FontId, (cp: number) => boolean>();
  constructor(
    private fonts: Map<FontId, PDFFont>,
  ) {
    for (const [id, f] of fonts) {
      // pdf-lib keeps the parsed font on its embedder; its cmap answers which glyphs exist.
      const parsed = (f as unknown as { embedder: { font: { hasGlyphForCodePoint(cp: number): boolean } } }).embedder.font;
      this.covers.set(id, (cp) => parsed.hasGlyphForCodePoint(cp));
    }
  }

  static async needed(texts: string[], latin: (cp: number) => boolean): Promise<Set<FontId>> {
    const ids = new Set<FontId>(['latin']);
    for (const s of texts) {
      for (const ch of s) {
        if (!latin(ch.codePointAt(0)!)) {
          ids.add(preferredCJK(s));
          break;
        }
      }
    }
    return ids;
  }

  private fontFor(cp: number, preferred: FontId): FontId {
    if (this.covers.get('latin')!(cp)) return 'latin';
    if (this.covers.get(preferred)?.(cp)) return preferred;
    for (const id of cjkFonts) if (this.covers.get(id)?.(cp)) return id;
    return 'latin'; // drawn as the missing-glyph box
  }

  runs(text: string): Run[] {
    const preferred = preferredCJK(text);
    const out: Run[] = [];
    let cur: FontId | null = null;
    let buf = '';
    for (const ch of text.replace(/[\u0000-\u001f\u007f]/g, ' ')) {
      const id = this.fontFor(ch.codePointAt(0)!, preferred);
      if (id !== cur && buf) {
        out.push({ text: buf, font: this.fonts.get(cur!)! });
        buf = '';
      }
      cur = id;
      buf += ch;
    }
    if (buf) out.push({ text: buf, font: this.fonts.get(cur!)! });
    return out;
  }

  width(text: string, size: number): number {
    return this.runs(text).reduce((a, r) => a + r.font.widthOfTextAtSize(r.text, size), 0);
  }

  // The text cut to a width, with an ellipsis when it had to be cut.
  fit(text: string, size: number, max: number): string {
    if (this.width(text, size) <= max) return text;
    const chars = [...text];
    let lo = 0;
    let hi = chars.length;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (this.width(chars.slice(0, mid).join('') + '…', size) <= max) lo = mid;
      else hi = mid - 1;
    }
    return chars.slice(0, lo).join('') + '…';
  }

  draw(page: PDFPage, text: string, x: number, y: number, size: number, color = ink) {
    for (const r of this.runs(text)) {
      page.drawText(r.text, { x, y, size, font: r.font, color });
      x += r.font.widthOfTextAtSize(r.text, size);
    }
  }
}

const ink = rgb(0.11, 0.13, 0.19);
const muted = rgb(0.36, 0.4, 0.47);
const rule = rgb(0.86, 0.88, 0.92);
const headFill = rgb(0.94, 0.95, 0.97);

const PAGE_W = 595.28; // A4 in points
const PAGE_H = 841.89;
const MARGIN = 48;
const FOOTER = 36;
const ROW_H = 17;
const CELL_SIZE = 9.5;

interface PdfTable {
  title: string;
  columns: Column[];
  rows: Cell[][];
  weights: number[];
}

// The columns a printed table keeps: names and durations; raw seconds and the technical name of
// an entry whose title is shown stay in the spreadsheet.
function printable(table: Table, keep: number[], weights: number[]): PdfTable {
  return {
    title: table.title,
    columns: keep.map((i) => table.columns[i]),
    rows: table.rows.map((r) => keep.map((i) => r[i])),
    weights,
  };
}

function cellText(v: Cell, col: Column): string {
  if (typeof v !== 'number') return periodOrText(v);
  if (col.kind === 'percent') return new Intl.NumberFormat(language(), { style: 'percent', maximumFractionDigits: 1 }).format(v);
  return new Intl.NumberFormat(language()).format(v);
}

export async function reportToPDF(report: Report): Promise<Blob> {
  const tables: PdfTable[] = [
    printable(report.categoryTotals, [0, 2, 3], [3, 1.2, 1]),
    printable(report.tagTotals, [0, 2], [4, 1.2]),
    printable(report.appTotals, [0, 2, 3, 5], [3.2, 1.4, 1.6, 1.1]),
  ];
  if (report.siteTotals.rows.length) tables.push(printable(report.siteTotals, [0, 2, 3, 5], [3.2, 1.4, 1.6, 1.1]));

  const exported = t('export.exportedAt', {
    time: new Intl.DateTimeFormat(language(), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date()),
  });
  const texts = [report.title, report.period, exported, t('empty.range'), t('export.page', { page: 0, pages: 0 })];
  for (const tb of tables) {
    texts.push(tb.title, ...tb.columns.map((c) => c.label));
    for (const r of tb.rows) r.forEach((v, i) => texts.push(cellText(v, tb.columns[i])));
  }

  const doc = await PDFDocument.create();
  doc.registerFontkit(streamingFontkit);
  doc.setTitle(`${report.title} — ${report.period}`);
  doc.setCreator('Q9');
  doc.setProducer('Q9');
  doc.setLanguage(language());

  const embedded = new Map<FontId, PDFFont>();
  embedded.set('latin', await doc.embedFont(await loadFont('latin'), { subset: true }));
  const latinFont = (embedded.get('latin') as unknown as { embedder: { font: { hasGlyphForCodePoint(cp: number): boolean } } }).embedder.font;
  const wanted = await Fonts.needed(texts, (cp) => latinFont.hasGlyphForCodePoint(cp));
  const extra = [...wanted].filter((id) => id !== 'latin');
  const extraBytes = await Promise.all(extra.map(loadFont));
  for (let i = 0; i < extra.length; i++) embedded.set(extra[i], await doc.embedFont(extraBytes[i], { subset: true }));
  const fonts = new Fonts(embedded);

  let page = doc.addPage([PAGE_W, PAGE_H]);
  let y = PAGE_H - MARGIN;
  const width = PAGE_W - 2 * MARGIN;

  fonts.draw(page, fonts.fit(report.title, 20, width), MARGIN, y - 20, 20);
  y -= 34;
  fonts.draw(page, fonts.fit(report.period, 12, width), MARGIN, y - 12, 12, muted);
  y -= 18;
  fonts.draw(page, fonts.fit(exported, 8.5, width), MARGIN, y - 9, 8.5, muted);
  y -= 22;

  const newPage = () => {
    page = doc.addPage([PAGE_W, PAGE_H]);
    y = PAGE_H - MARGIN;
  };

  for (const tb of tables) {
    const total = tb.weights.reduce((a, w) => a + w, 0);
    const widths = tb.weights.map((w) => (w / total) * width);
    const xs = widths.map((_, i) => MARGIN + widths.slice(0, i).reduce((a, w) => a + w, 0));
    const right = (c: Column) => c.kind !== 'text';

    const header = () => {
      page.drawRectangle({ x: MARGIN, y: y - ROW_H, width, height: ROW_H, color: headFill });
      tb.columns.forEach((c, i) => {
        const label = fonts.fit(c.label, 8.5, widths[i] - 8);
        const x = right(c) ? xs[i] + widths[i] - 4 - fonts.width(label, 8.5) : xs[i] + 4;
        fonts.draw(page, label, x, y - ROW_H + 5.5, 8.5, muted);
      });
      y -= ROW_H;
    };

    // A heading is never left alone at the foot of a page.
    if (y - 26 - 3 * ROW_H < MARGIN + FOOTER) newPage();
    y -= 6;
    fonts.draw(page, fonts.fit(tb.title, 13, width), MARGIN, y - 13, 13);
    y -= 22;
    header();
    if (tb.rows.length === 0) {
      fonts.draw(page, fonts.fit(t('empty.range'), CELL_SIZE, width - 8), MARGIN + 4, y - ROW_H + 5, CELL_SIZE, muted);
      y -= ROW_H;
    }
    for (const r of tb.rows) {
      if (y - ROW_H < MARGIN + FOOTER) {
        newPage();
        header();
      }
      r.forEach((v, i) => {
        const c = tb.columns[i];
        const s = fonts.fit(cellText(v, c), CELL_SIZE, widths[i] - 8);
        const x = right(c) ? xs[i] + widths[i] - 4 - fonts.width(s, CELL_SIZE) : xs[i] + 4;
        fonts.draw(page, s, x, y - ROW_H + 5, CELL_SIZE);
      });
      page.drawLine({ start: { x: MARGIN, y: y - ROW_H }, end: { x: MARGIN + width, y: y - ROW_H }, thickness: 0.5, color: rule });
      y -= ROW_H;
    }
    y -= 16;
  }

  const pages = doc.getPages();
  pages.forEach((p, i) => {
    const label = t('export.page', { page: i + 1, pages: pages.length });
    fonts.draw(p, label, (PAGE_W - fonts.width(label, 8.5)) / 2, MARGIN / 2, 8.5, muted);
    if (i > 0) fonts.draw(p, fonts.fit(`${report.title} — ${report.period}`, 8.5, width), MARGIN, PAGE_H - MARGIN / 2 - 4, 8.5, muted);
  });

  const bytes = await doc.save();
  return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'application/pdf' });
}
