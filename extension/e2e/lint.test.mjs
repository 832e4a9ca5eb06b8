// The extension as built: what a tab report may carry, the back-off steps, the two manifests'
// permissions, and `web-ext lint` of the Firefox build with warnings counted as errors.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
let out;

before(() => {
  out = mkdtempSync(join(tmpdir(), 'q9-extension-'));
  const r = spawnSync(process.execPath, [join(root, 'build.mjs'), '--out', out], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
});

after(() => rmSync(out, { recursive: true, force: true }));

const helpers = () => {
  const context = { URL };
  vm.runInNewContext(readFileSync(join(root, 'src/report.js'), 'utf8') + '\nthis.tabReportOf = tabReportOf; this.backoffMs = backoffMs;', context);
  return context;
};

test('a report carries the host with its port and the path, nothing else', () => {
  const { tabReportOf } = helpers();
  const long = '/' + 'a'.repeat(1500) + '/' + 'b'.repeat(1500);
  const cases = [
    ['https://Docs.Example.com/guide/intro?q=secret#part', { host: 'docs.example.com', path: '/guide/intro' }],
    ['http://user:pw@localhost:3000/app?x=1', { host: 'localhost:3000', path: '/app' }],
    ['https://example.com:443/', { host: 'example.com', path: '/' }],
    ['https://example.com', { host: 'example.com', path: '/' }],
    ['https://bücher.example/ä', { host: 'xn--bcher-kva.example', path: '/%C3%A4' }],
    [`https://example.com${long}?q`, { host: 'example.com', path: '/' + 'a'.repeat(1500) }],
    ['chrome://extensions/', null],
    ['about:blank', null],
    ['file:///etc/passwd', null],
    ['moz-extension://abc/page.html', null],
    ['data:text/html,hi', null],
    ['not a url', null],
    ['', null],
  ];
  for (const [address, want] of cases) {
    const got = tabReportOf(address);
    assert.deepEqual(got === null ? null : { ...got }, want, address);
  }
});

test('the search for the tracker backs off from 5 seconds to 5 minutes', () => {
  const { backoffMs } = helpers();
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 7, 50].map(backoffMs), [0, 5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000]);
});

test('the manifests ask only for what the extension needs', () => {
  for (const family of ['chromium', 'firefox']) {
    const m = JSON.parse(readFileSync(join(out, family, 'manifest.json'), 'utf8'));
    assert.equal(m.manifest_version, 3);
    assert.deepEqual(m.permissions, ['tabs', 'alarms', 'storage'], family);
    assert.deepEqual(m.host_permissions, ['http://127.0.0.1/*'], family);
    assert.equal(m.incognito, 'not_allowed', family);
    assert.equal(m.content_scripts, undefined, family);
    const script = readFileSync(join(out, family, 'background.js'), 'utf8');
    assert.match(script, /const PORTS = \[3737,3738,3739\];/);
    assert.match(script, new RegExp(`const BROWSER_FAMILY = "${family}";`));
  }
});

test('web-ext lint passes the Firefox build', () => {
  const r = spawnSync(
    process.execPath,
    [join(root, 'node_modules/web-ext/bin/web-ext.js'), 'lint', '--source-dir', join(out, 'firefox'), '--no-input', '--output', 'json', '--warnings-as-errors'],
    { encoding: 'utf8', timeout: 300000, env: { ...process.env, WEB_EXT_NO_UPDATE_CHECK: '1' } },
  );
  let report = null;
  try {
    report = JSON.parse(r.stdout.slice(r.stdout.indexOf('{')));
  } catch {
    // The raw output says what went wrong below.
  }
  assert.ok(report, `web-ext lint gave no report (status ${r.status}): ${r.stdout}\n${r.stderr}`);
  const findings = [...report.errors, ...report.warnings, ...report.notices].map((f) => `${f.code}: ${f.message}`);
  assert.deepEqual(findings, []);
  assert.equal(r.status, 0, r.stderr);
});
