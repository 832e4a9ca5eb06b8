// What a tab report may say about a tab, and how long to stay quiet after the tracker was not found.
// Plain functions without browser interfaces, so they can be checked outside a browser.

// The tracker refuses longer paths; a longer one is cut at a segment boundary.
const MAX_PATH_BYTES = 2048;
const BACKOFF_FIRST_MS = 5000;
const BACKOFF_MAX_MS = 5 * 60 * 1000;

// The host (with its port when the address names one) and the path of an http or https address.
// The query, the fragment and any user name or password are never part of the answer; any other
// scheme answers null.
function tabReportOf(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.host) return null;
  let path = url.pathname || '/';
  if (path.length > MAX_PATH_BYTES) {
    const cut = path.lastIndexOf('/', MAX_PATH_BYTES);
    path = path.slice(0, cut > 0 ? cut : MAX_PATH_BYTES);
  }
  return { host: url.host, path };
}

// How long to wait before looking for the tracker again after `failures` searches in a row found
// nothing: 5 s, 10 s, 20 s, … up to 5 minutes.
function backoffMs(failures) {
  if (failures <= 0) return 0;
  return Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** Math.min(failures - 1, 16));
}
