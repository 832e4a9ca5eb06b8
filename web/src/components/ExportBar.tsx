// Export of the current view and range: CSV, spreadsheet or PDF, made in the page from the
// dashboard's "all" answer for the same range, with the series hidden in this browser left out
// (said beside the buttons, with one click to show them all). The writers load on the first use;
// the PDF's library and fonts only when a PDF is made. A range without any time has nothing to
// export, and its buttons say so by being off.
import { useState } from 'preact/hooks';
import { api, ApiError } from '../api/client';
import type { Catalog } from '../api/types';
import { t } from '../i18n';
import { saveFile } from '../lib/download';
import type { Granularity, Range } from '../lib/range';
import { hiddenSeries } from '../lib/storage';
import { seriesViews, showAllHidden, useHiddenVersion } from '../lib/hidden';
import { entityName } from '../lib/names';
import { categoryName } from '../lib/series';
import type { ExportView } from '../export/report';
import { HiddenNote } from './SeriesChart';

type Format = 'csv' | 'xlsx' | 'pdf';
const formats: Format[] = ['csv', 'xlsx', 'pdf'];

export function ExportBar({ view, g, range, catalog, empty }: { view: ExportView; g: Granularity; range: Range; catalog: Catalog | null; empty: boolean }) {
  const [busy, setBusy] = useState<Format | null>(null);
  const [error, setError] = useState('');
  useHiddenVersion();
  const hiddenNames = seriesViews.flatMap((v) =>
    [...hiddenSeries(v)].map((key) =>
      v === 'categories' ? categoryName(key) : v === 'tags' ? (key === '' ? t('tags.untagged') : key) : entityName(catalog, v === 'hosts' ? 'website' : 'app', key),
    ),
  );

  const run = async (format: Format) => {
    if (busy) return;
    setBusy(format);
    setError('');
    try {
      const [files, data] = await Promise.all([import('../export/files'), api.dashboard('all', range)]);
      const report = files.buildReport({
        view,
        g,
        range,
        data,
        catalog,
        hidden: { categories: hiddenSeries('categories'), tags: hiddenSeries('tags'), apps: hiddenSeries('apps'), hosts: hiddenSeries('hosts') },
      });
      let blob: Blob;
      if (format === 'csv') blob = files.reportToCSV(report);
      else if (format === 'xlsx') blob = files.reportToXLSX(report);
      else blob = await (await import('../export/pdf')).reportToPDF(report);
      saveFile(`${report.fileBase}.${format}`, blob);
    } catch (e) {
      setError(
        e instanceof ApiError ? (e.unreachable ? t('export.unreachable') : t('state.error', { status: e.status })) : t('export.failed'),
      );
    } finally {
      setBusy(null);
    }
  };

  return (
    <div class="export-bar">
      <div class="export-buttons" role="group" aria-label={t('export.label')}>
        <span class="muted small" aria-hidden="true">
          {t('export.label')}
        </span>
        {formats.map((f) => (
          <button type="button" class="small" disabled={busy !== null || empty} aria-busy={busy === f ? 'true' : undefined} onClick={() => run(f)}>
            {t(('export.' + f) as 'export.csv')}
          </button>
        ))}
        {busy === 'pdf' && (
          <span class="muted small" role="status">
            {t('export.makingPdf')}
          </span>
        )}
      </div>
      {hiddenNames.length > 0 && <HiddenNote names={hiddenNames} onShowAll={showAllHidden} where="export" />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
