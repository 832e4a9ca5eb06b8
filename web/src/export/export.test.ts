import { describe, expect, it } from 'vitest';
import { tableToCSV } from './csv';
import { serialDate, xmlText } from './xlsx';
import { crc32, zip } from './zip';
import type { Table } from './report';

describe('csv', () => {
  const table: Table = {
    title: 'x',
    columns: [
      { label: 'Application', kind: 'text' },
      { label: 'Seconds', kind: 'seconds' },
      { label: 'Share', kind: 'percent' },
    ],
    rows: [
      ['plain', 60, 0.5],
      ['with, comma "and quotes"', 1, 0.125],
      ['=HYPERLINK("http://x")', 2, 0],
      ['-1+2', 3, 1],
      ['電卓\nテスト', 4, 0],
    ],
  };
  it('quotes, keeps formulas as text and ends lines with CRLF', () => {
    expect(tableToCSV(table)).toBe(
      '\ufeffApplication,Seconds,Share (%)\r\n' +
        'plain,60,50.0\r\n' +
        '"with, comma ""and quotes""",1,12.5\r\n' +
        '"\'=HYPERLINK(""http://x"")",2,0.0\r\n' +
        "'-1+2,3,100.0\r\n" +
        '"電卓\nテスト",4,0.0\r\n',
    );
  });
});

describe('spreadsheet text', () => {
  it('escapes markup and drops what XML cannot carry', () => {
    expect(xmlText('a<b>&"c"\u0001\u0009\ud800x😀')).toBe('a&lt;b&gt;&amp;&quot;c&quot;\u0009x😀');
  });
});

describe('zip', () => {
  it('computes the standard CRC-32', () => {
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
  });
  it('writes local headers, the central directory and its end record', () => {
    const data = new TextEncoder().encode('hello');
    const out = zip([{ name: 'a/b.xml', data }], new Date(2026, 11, 17, 5, 30, 10));
    const v = new DataView(out.buffer);
    expect(v.getUint32(0, true)).toBe(0x04034b50);
    const end = out.length - 22;
    expect(v.getUint32(end, true)).toBe(0x06054b50);
    expect(v.getUint16(end + 10, true)).toBe(1);
    const central = v.getUint32(end + 16, true);
    expect(central).toBe(30 + 7 + 5);
    expect(v.getUint32(central, true)).toBe(0x02014b50);
    expect(v.getUint32(central + 16, true)).toBe(crc32(data));
    expect(v.getUint16(12, true)).toBe(((2026 - 1980) << 9) | (12 << 5) | 17);
  });
});

describe('xlsx dates', () => {
  it('are days since 30 December 1899 on the local calendar, the hour a fraction', () => {
    expect(serialDate(new Date(2026, 11, 1))).toBe(46357);
    expect(serialDate(new Date(2026, 11, 1, 18))).toBe(46357.75);
    expect(serialDate(new Date(1900, 2, 1))).toBe(61);
  });
});

describe('the report of a week', () => {
  it('lists the days from the first day of the week the setting names', async () => {
    const { buildReport } = await import('./report');
    const { rangeOf, parseDay, setWeekStart } = await import('../lib/range');
    const zero = { productive: 0, neutral: 0, distracting: 0, personal: 0 };
    const data = { extension_seen_at: null, buckets: [0, 1, 6].map((bucket) => ({ ...zero, bucket, productive: 60 })) };
    const hidden = { categories: new Set<string>(), tags: new Set<string>(), apps: new Set<string>(), hosts: new Set<string>() };
    setWeekStart(1);
    try {
      const range = rangeOf('weekly', parseDay('2026-12-16')!);
      const report = buildReport({ view: 'overview', g: 'weekly', range, data, catalog: null, hidden });
      expect(report.byCategory.rows.map((r) => (r[0] as { text: string }).text.split(',')[0])).toEqual(['Monday', 'Saturday', 'Sunday']);
    } finally {
      setWeekStart(0);
    }
  });
});
