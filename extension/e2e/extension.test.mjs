// The extension in Debian's Chromium (headed, on a private X desktop) against the real tracker:
// it finds the tracker along its port list, tab reports land as website time under the rules of
// the pages shown, switching tabs moves the time, a private window gives nothing, the extension's
// last sign of life moves, and with the tracker gone it looks for it at most once per port per
// back-off step.
//
// The extension is built for this test with three ports of its own instead of 3737-3739, so the
// test never needs the tracker's real ports: the tracker listens on the second; the first and the
// third belong to stand-ins that count connections and answer like any other program would.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { closeBrowser, eventually, freePort, launchBrowser, Sandbox, Tracker } from '../../web/e2e/harness.mjs';
import { Desktop } from './desktop.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const CHROMIUM = process.env.Q9_CHROMIUM || '/usr/bin/chromium';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port that something other than the tracker holds: it notes when each connection came and
// answers 404, as an unrelated local server would.
class Stranger {
  constructor(port) {
    this.port = port;
    this.attempts = [];
  }
  async listen(deadlineMs = 30000) {
    const end = Date.now() + deadlineMs;
    for (;;) {
      try {
        this.server = createServer((sock) => {
          this.attempts.push(Date.now());
          sock.on('error', () => {});
          sock.once('data', () => sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'));
        });
        await new Promise((resolve, reject) => {
          this.server.once('error', reject);
          this.server.listen(this.port, '127.0.0.1', resolve);
        });
        return;
      } catch (e) {
        if (Date.now() > end) throw e;
        await sleep(50);
      }
    }
  }
  close() {
    return new Promise((r) => (this.server ? this.server.close(r) : r()));
  }
}

// Pages of made-up sites, all served from one local port; the browser resolves *.q9.test here.
async function startSites() {
  const titles = { 'one.q9.test': 'Tab One', 'two.q9.test': 'Tab Two', 'private.q9.test': 'Private Page' };
  const server = createHttpServer((req, res) => {
    const name = (req.headers.host || '').split(':')[0];
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${titles[name] ?? 'Page'}</title></head><body><h1>${name}</h1></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

describe('the browser extension in Chromium', () => {
  let desktop, sandbox, tracker, sites, context, profile, extDir, strangers, stopJiggle, one;
  const ports = [];
  let sitePort;

  // Website samples per rule, read from the database the tracker writes.
  const samples = () => {
    const rows = sandbox.sql(
      "SELECT w.host, COUNT(*) FROM website_samples s JOIN websites w ON w.id = s.website_id GROUP BY w.host;",
    );
    const out = { 'one.q9.test': 0, 'two.q9.test': 0, 'private.q9.test': 0 };
    for (const line of rows.split('\n').filter(Boolean)) {
      const [host, n] = line.split('|');
      out[host] = Number(n);
    }
    return out;
  };
  const appSamples = () => Number(sandbox.sql('SELECT COUNT(*) FROM samples;'));
  const seenAt = async () => (await tracker.get('/api/catalog')).body.extension_seen_at;

  before(async () => {
    try {
      desktop = await Desktop.start();
    } catch (e) {
      desktop = null;
      console.log(`# the X server cannot start here: ${e.message}`);
      return;
    }
    sandbox = new Sandbox();
    Object.assign(sandbox.env, { DISPLAY: desktop.display });
    for (let i = 0; i < 3; i++) {
      let p;
      do p = await freePort();
      while (ports.includes(p));
      ports.push(p);
    }
    strangers = [new Stranger(ports[0]), null, new Stranger(ports[2])];
    await strangers[0].listen();
    await strangers[2].listen();

    extDir = mkdtempSync(join(tmpdir(), 'q9-extension-'));
    const built = spawnSync(process.execPath, [join(root, 'build.mjs'), '--out', extDir, '--ports', ports.join(',')], { encoding: 'utf8' });
    assert.equal(built.status, 0, built.stderr);

    tracker = new Tracker(sandbox, ports[1]);
    await tracker.start();
    for (const host of ['one.q9.test', 'two.q9.test', 'private.q9.test']) {
      const r = await fetch(`http://127.0.0.1:${tracker.port}/api/websites/${host}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${tracker.token()}` },
      });
      assert.equal(r.status, 201, `add rule ${host}`);
    }
    sites = await startSites();
    sitePort = sites.address().port;
    stopJiggle = desktop.keepActive();
  });

  after(async () => {
    if (stopJiggle) stopJiggle();
    if (context) await context.close().catch(() => {});
    if (tracker) await tracker.stop().catch(() => {});
    for (const s of strangers ?? []) if (s) await s.close();
    if (sites) sites.close();
    if (desktop) desktop.stop();
    for (const d of [profile, extDir]) if (d) rmSync(d, { recursive: true, force: true });
    if (sandbox) sandbox.cleanup();
  });

  const flags = () => [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--no-default-browser-check',
    '--password-store=basic',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--host-resolver-rules=MAP *.q9.test 127.0.0.1`,
    `--disable-extensions-except=${join(extDir, 'chromium')}`,
    `--load-extension=${join(extDir, 'chromium')}`,
  ];

  test('the website notice and the settings offer both builds, served by the tracker, with the steps', async (t) => {
    if (!desktop) return t.skip('no X server');
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(tracker.signInLink());
      await page.waitForURL(/localhost:\d+\/(#.*)?$/);
      await page.goto(`${tracker.origin}/#/websites`);
      await page.getByText('Get the Q9 browser extension').click();
      for (const [file, step] of [
        ['q9-chromium.zip', 'Load unpacked'],
        ['q9-firefox.zip', 'Load Temporary Add-on'],
      ]) {
        const link = page.getByRole('link', { name: `Download ${file}` });
        await link.waitFor();
        const got = await page.evaluate(async (href) => {
          const r = await fetch(href);
          const bytes = new Uint8Array(await r.arrayBuffer());
          return { status: r.status, head: String.fromCharCode(...bytes.slice(0, 2)), text: new TextDecoder('latin1').decode(bytes) };
        }, await link.getAttribute('href'));
        assert.equal(got.status, 200, file);
        assert.equal(got.head, 'PK', `${file} is a zip`);
        assert.ok(got.text.includes('manifest.json') && got.text.includes('background.js'), `${file} holds the extension`);
        await page.getByText(step, { exact: false }).first().waitFor();
      }
      // The settings offer the same, in a card of their own.
      await page.goto(`${tracker.origin}/#/settings/general`);
      const card = page.getByRole('region', { name: 'Browser extension' });
      for (const file of ['q9-chromium.zip', 'q9-firefox.zip']) {
        assert.equal(await card.getByRole('link', { name: `Download ${file}` }).getAttribute('href'), `/extension/${file}`);
      }
    } finally {
      await closeBrowser(browser);
    }
  });

  test('tab time lands under the rules, moves with the tab, and private windows give nothing', async (t) => {
    if (!desktop) return t.skip('no X server');
    assert.equal(await seenAt(), null, 'a new tracker has never heard from the extension');

    profile = mkdtempSync(join(tmpdir(), 'q9-chromium-'));
    // The extension pings as soon as it is installed, which may be before the launch returns.
    const started = Math.floor(Date.now() / 1000) - 1;
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: false,
      env: desktop.env,
      ignoreDefaultArgs: ['--disable-extensions'],
      args: flags(),
      viewport: null,
    });
    // The extension's worker starts and pings: the first port answers 404, the second is the
    // tracker.
    await eventually(async () => {
      const seen = await seenAt();
      return seen !== null && seen >= started;
    }, 60000, 'the extension to ping the tracker');
    assert.equal(strangers[2].attempts.length, 0, 'the search stops at the port that answered');
    assert.ok(strangers[0].attempts.length >= 1, 'the search begins with the first port');

    // The focus events the extension's worker gets, for the diagnostics of a failure.
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker'));
    await worker.evaluate(() => {
      globalThis.focusEvents = [];
      chrome.windows.onFocusChanged.addListener((id) => focusEvents.push(`${new Date().toISOString().slice(17, 23)} ${id}`));
    });
    one = context.pages()[0] ?? (await context.newPage());
    await one.goto(`http://one.q9.test:${sitePort}/first/page?secret=1#part`);
    await one.bringToFront();
    await eventually(() => desktop.activeTitle().includes('Tab One'), 60000, 'the first tab in front');
    await eventually(() => samples()['one.q9.test'] >= 2, 90000, 'time on the first tab');

    // A second tab in the same window takes the time over.
    const two = await context.newPage();
    await two.goto(`http://two.q9.test:${sitePort}/second`);
    await two.bringToFront();
    await eventually(() => samples()['two.q9.test'] >= 2, 90000, 'time on the second tab');
    const oneAfterSwitch = samples()['one.q9.test'];
    await eventually(() => samples()['two.q9.test'] >= 4, 90000, 'more time on the second tab');
    assert.equal(samples()['one.q9.test'], oneAfterSwitch, 'the first tab gains nothing while the second is shown');

    // And back again.
    await one.bringToFront();
    await eventually(() => samples()['one.q9.test'] >= oneAfterSwitch + 2, 90000, 'time back on the first tab');
    assert.ok(Number(sandbox.sql("SELECT COUNT(*) FROM apps WHERE is_browser = 1;")) >= 1, 'Chromium counts as a browser');

    // A private window in front: the browser is still the application in front, but the
    // extension says nothing at all.
    const opener = spawn(CHROMIUM, [`--user-data-dir=${profile}`, ...flags(), '--incognito', `http://private.q9.test:${sitePort}/secret`], {
      env: desktop.env,
      stdio: 'ignore',
    });
    opener.on('error', () => {});
    await eventually(() => desktop.activeTitle().includes('Private Page'), 60000, 'the private window in front');
    const atPrivate = samples();
    const appsAtPrivate = appSamples();
    // Three more sampling instants of the browser in front, each long after any report in flight.
    await eventually(() => appSamples() >= appsAtPrivate + 3, 90000, 'the tracker to sample the private window');
    assert.ok(desktop.activeTitle().includes('Private Page'), 'the private window stayed in front');
    t.diagnostic(`in front: ${desktop.activeTitle()}`);
    const privatePage = context.pages().find((p) => p.url().includes('private.q9.test'));
    if (privatePage) {
      const contextOf = async (p) => (await (await context.newCDPSession(p)).send('Target.getTargetInfo')).targetInfo.browserContextId;
      assert.notEqual(await contextOf(privatePage), await contextOf(one), 'the window belongs to a private profile');
    }
    const afterPrivate = samples();
    t.diagnostic(`website samples: ${JSON.stringify(afterPrivate)}`);
    assert.equal(afterPrivate['private.q9.test'], 0, 'nothing from the private window');
    assert.ok(afterPrivate['one.q9.test'] <= atPrivate['one.q9.test'] + 1, 'no tab time while a private window is in front');
    assert.ok(afterPrivate['two.q9.test'] <= atPrivate['two.q9.test'] + 1, 'no tab time while a private window is in front');
    desktop.run('xdotool', 'key', '--clearmodifiers', 'ctrl+shift+w');
    await one.bringToFront();
    await eventually(() => desktop.activeTitle().includes('Tab One'), 60000, 'the first tab in front again');
  });

  test('with the tracker gone, at most one attempt per port per back-off step', async (t) => {
    if (!desktop || !one) return t.skip('no browser');
    await one.bringToFront();
    await eventually(() => desktop.activeTitle().includes('Tab One'), 60000, 'the first tab in front');
    const before = samples()['one.q9.test'];
    try {
      await eventually(() => samples()['one.q9.test'] > before, 90000, 'reports before the stop');
    } catch (e) {
      const workers = await Promise.all(
        context.serviceWorkers().map((w) => w.evaluate(() => ({ focusedWindow, state, ticker: ticker !== null, focusEvents: globalThis.focusEvents })).catch((x) => String(x))),
      );
      t.diagnostic(`in front: ${desktop.activeTitle()}; workers: ${JSON.stringify(workers)}`);
      throw e;
    }

    // The stop may take a while; what the other ports see meanwhile counts too.
    const stopped = Date.now();
    await tracker.stop();
    strangers[1] = new Stranger(ports[1]);
    await strangers[1].listen();
    for (const s of strangers) s.attempts = s.attempts.filter((at) => at >= stopped);
    // The browser window keeps the focus, so the extension would report every second; watch its
    // search for 32 seconds more: steps 5, 10 and 20 seconds apart (the stop takes at most 30).
    await sleep(32000);
    assert.ok(desktop.activeTitle().includes('Tab One'), 'the browser window kept the focus');

    const all = strangers.flatMap((s, i) => s.attempts.map((at) => ({ at, port: i })) ).sort((a, b) => a.at - b.at);
    const steps = [];
    // Attempts less than 2.5 seconds after the one before belong to the same step.
    for (const [i, a] of all.entries()) {
      if (i > 0 && a.at - all[i - 1].at < 2500) steps.at(-1).ports.push(a.port);
      else steps.push({ start: a.at, ports: [a.port] });
    }
    const shown = steps.map((s) => `+${((s.start - stopped) / 1000).toFixed(1)}s ports ${s.ports.join(',')}`).join('; ');
    t.diagnostic(`search steps after the stop: ${shown}`);
    assert.ok(steps.length >= 2, `the extension keeps looking: ${shown}`);
    assert.ok(steps.length <= 4, `the steps back off: ${shown}`);
    for (const s of steps) {
      assert.equal(new Set(s.ports).size, s.ports.length, `one attempt per port in each step: ${shown}`);
    }
    for (let i = 1; i < steps.length; i++) {
      assert.ok(steps[i].start - steps[i - 1].start >= 4000, `steps at least 5 seconds apart: ${shown}`);
    }
  });
});
