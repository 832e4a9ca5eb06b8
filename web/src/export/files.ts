// The export formats the page makes without any library: the model, CSV and the spreadsheet. One
// chunk of its own, loaded on the first export.
export { buildReport } from './report';
export { reportToCSV } from './csv';
export { reportToXLSX } from './xlsx';
