// The spreadsheet of a view as a minimal Office Open XML workbook: five sheets ("By dimension",
// "By category", "Tag totals", "App totals", "Site totals"), a bold header row on each, numbers as
// numbers, shares as percentages, periods as dates (with the hour for hours) and every text as an
// inline string (never a formula).
import type { PeriodCell, Report, Table } from './report';
import { zip } from './zip';

export const sheetNames = ['By dimension', 'By category', 'Tag totals', 'App totals', 'Site totals'] as const;

// Text that XML 1.0 can carry: the control characters it forbids, and lone surrogates, are dropped.
export function xmlText(s: string): string {
  return s
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

function columnName(i: number): string {
  let s = '';
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

const STYLE_HEADER = 1;
const STYLE_PERCENT = 2;
const STYLE_PERIOD: Record<PeriodCell['unit'], number> = { hour: 3, day: 4, month: 5 };

// A spreadsheet date: days since 30 December 1899, the fraction the time of day, read off the
// local calendar (a spreadsheet's dates have no time zone).
export function serialDate(d: Date): number {
  const local = Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds());
  return (local - Date.UTC(1899, 11, 30)) / 86_400_000;
}

function sheetXML(table: Table): string {
  const widths = table.columns.map((c, i) =>
    Math.min(
      60,
      Math.max(c.label.length + 2, ...table.rows.slice(0, 500).map((r) => (typeof r[i] === 'string' ? (r[i] as string).length + 2 : typeof r[i] === 'number' ? 12 : 18))),
    ),
  );
  const cols = widths.map((w, i) => `<col min="${i + 1}" max="${i + 1}" width="${w}" customWidth="1"/>`).join('');
  const row = (r: number, cells: string[]) => `<row r="${r}">${cells.join('')}</row>`;
  const str = (ref: string, v: string, style = 0) =>
    `<c r="${ref}" t="inlineStr"${style ? ` s="${style}"` : ''}><is><t xml:space="preserve">${xmlText(v)}</t></is></c>`;
  const rows = [row(1, table.columns.map((c, i) => str(columnName(i) + 1, c.label, STYLE_HEADER)))];
  table.rows.forEach((cells, ri) => {
    const r = ri + 2;
    rows.push(
      row(
        r,
        cells.map((v, i) => {
          const ref = columnName(i) + r;
          if (typeof v === 'number') {
            const style = table.columns[i]?.kind === 'percent' ? ` s="${STYLE_PERCENT}"` : '';
            return `<c r="${ref}"${style}><v>${Number.isFinite(v) ? v : 0}</v></c>`;
          }
          if (typeof v === 'object') return `<c r="${ref}" s="${STYLE_PERIOD[v.unit]}"><v>${serialDate(v.start)}</v></c>`;
          return str(ref, v);
        }),
      ),
    );
  });
  return (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
    '<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>' +
    `<cols>${cols}</cols><sheetData>${rows.join('')}</sheetData></worksheet>`
  );
}

const contentTypes = (n: number) =>
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
  '<Default Extension="xml" ContentType="application/xml"/>' +
  '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
  '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>' +
  Array.from({ length: n }, (_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`).join('') +
  '</Types>';

const rootRels =
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
  '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>' +
  '</Relationships>';

const workbook = (names: readonly string[]) =>
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">' +
  '<sheets>' +
  names.map((n, i) => `<sheet name="${xmlText(n)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('') +
  '</sheets></workbook>';

const workbookRels = (n: number) =>
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
  Array.from({ length: n }, (_, i) => `<Relationship Id="rId${i + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('') +
  `<Relationship Id="rId${n + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>` +
  '</Relationships>';

// Styles: 0 plain, 1 bold (header), 2 percentage with one decimal, 3 an hour, 4 a day, 5 a month.
const styles =
  '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
  '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
  '<numFmts count="4"><numFmt numFmtId="164" formatCode="0.0%"/>' +
  '<numFmt numFmtId="165" formatCode="yyyy-mm-dd hh:mm"/><numFmt numFmtId="166" formatCode="ddd yyyy-mm-dd"/>' +
  '<numFmt numFmtId="167" formatCode="mmmm yyyy"/></numFmts>' +
  '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>' +
  '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
  '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
  '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
  '<cellXfs count="6"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
  '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>' +
  '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>' +
  '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>' +
  '<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>' +
  '<xf numFmtId="167" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>' +
  '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>' +
  '</styleSheet>';

export function reportToXLSX(report: Report): Blob {
  const tables = [report.byDimension, report.byCategory, report.tagTotals, report.appTotals, report.siteTotals];
  const enc = new TextEncoder();
  const file = (name: string, text: string) => ({ name, data: enc.encode(text) });
  const bytes = zip([
    file('[Content_Types].xml', contentTypes(tables.length)),
    file('_rels/.rels', rootRels),
    file('xl/workbook.xml', workbook(sheetNames)),
    file('xl/_rels/workbook.xml.rels', workbookRels(tables.length)),
    file('xl/styles.xml', styles),
    ...tables.map((tb, i) => file(`xl/worksheets/sheet${i + 1}.xml`, sheetXML(tb))),
  ]);
  return new Blob([bytes], { type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' });
}
