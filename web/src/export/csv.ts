// The CSV of a view: the table the view shows, one header row, CRLF line ends (RFC 4180), and a
// byte-order mark so that spreadsheet programs read the names as UTF-8.
import { cellText, type Report, type Table } from './report';

// Names come from window classes and web pages, so a name that a spreadsheet would take for a
// formula (=, +, -, @ first) is written with a leading apostrophe and stays text.
function textCell(s: string): string {
  return /^[=+\-@\t\r]/.test(s) ? "'" + s : s;
}

function quote(s: string): string {
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function tableToCSV(table: Table): string {
  const lines = [table.columns.map((c) => quote(c.kind === 'percent' ? c.label + ' (%)' : c.label))];
  for (const row of table.rows) {
    lines.push(
      row.map((v, i) => {
        const kind = table.columns[i]?.kind;
        if (typeof v === 'number') return kind === 'percent' ? (v * 100).toFixed(1) : String(v);
        return quote(textCell(cellText(v)));
      }),
    );
  }
  return '\ufeff' + lines.map((l) => l.join(',')).join('\r\n') + '\r\n';
}

export function reportToCSV(report: Report): Blob {
  return new Blob([tableToCSV(report.viewTable)], { type: 'text/csv;charset=utf-8' });
}
