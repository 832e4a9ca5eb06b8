// Page-test harness: a real tracker over a generated database in a private data directory on a
// free port, signed in through `q9 open` the way a user is, and Debian's Chromium driven headless
// through playwright-core. Nothing here touches the real data directory or the default port.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const Q9 = process.env.Q9_BINARY;
export const GEN = process.env.Q9_GEN;
export const CHROMIUM = process.env.Q9_CHROMIUM || '/usr/bin/chromium';

// Waits for cond() to hold, polling; the machine may be loaded, so deadlines are generous.
export async function eventually(cond, timeoutMs = 30000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const s = createServer();
      s.once('error', reject);
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    if (port < 3737 || port > 3739) return port;
  }
}

export class Sandbox {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'q9-page-'));
    this.dataHome = join(this.root, 'data');
    this.dataDir = join(this.dataHome, 'q9');
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    chmodSync(this.dataDir, 0o700);
    const bin = join(this.root, 'bin');
    mkdirSync(bin);
    // The tracker opens the dashboard on first launch; the stand-in only notes the link.
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> "${this.root}/opened"\n`, { mode: 0o755 });
    this.env = { ...process.env, XDG_DATA_HOME: this.dataHome, PATH: `${bin}:${process.env.PATH}` };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'HL_AUTH', 'HL_LOG_LEVEL', 'HL_LOG_FORMAT', 'AT_SPI_BUS_ADDRESS']) {
      delete this.env[k];
    }
  }
  get dbPath() {
    return join(this.dataDir, 'q9.db');
  }
  generate(args = []) {
    const r = spawnSync(GEN, [...args, this.dbPath], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`gen failed: ${r.stderr}`);
  }
  sql(statements) {
    const r = spawnSync('sqlite3', [this.dbPath], { input: statements, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
    return r.stdout.trim();
  }
  cleanup() {
    rmSync(this.root, { recursive: true, force: true });
  }
}

export class Tracker {
  constructor(sandbox, port) {
    this.sandbox = sandbox;
    this.port = port;
    this.proc = null;
    this.stderr = '';
  }
  get origin() {
    return `http://localhost:${this.port}`;
  }
  async start() {
    this.stderr = '';
    const env = { ...this.sandbox.env, HL_HTTP_ADDR: `127.0.0.1:${this.port}` };
    const proc = spawn(Q9, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc = proc;
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', (d) => (this.stderr += d));
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    this.exited = exited;
    await eventually(
      () => {
        if (proc.exitCode !== null) throw new Error(`q9 exited at start: ${this.stderr}`);
        return this.stderr.includes('msg=listening');
      },
      60000,
      'the tracker to listen',
    );
    // The token file is written just after listening starts.
    await eventually(() => {
      try {
        return readFileSync(join(this.sandbox.dataDir, 'token'), 'utf8').length === 65;
      } catch {
        return false;
      }
    }, 30000, 'the token file');
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    const code = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r('timeout'), 30000))]);
    if (code === 'timeout') {
      this.proc.kill('SIGKILL');
      throw new Error('the tracker did not stop within 30 s');
    }
    if (code !== 0) throw new Error(`the tracker stopped with status ${code}: ${this.stderr}`);
  }
  // A one-time sign-in link from `q9 open --print`.
  signInLink() {
    const r = spawnSync(Q9, ['open', '--print'], { env: this.sandbox.env, encoding: 'utf8', timeout: 30000 });
    if (r.status !== 0) throw new Error(`q9 open failed: ${r.stderr}`);
    return r.stdout.split('\n')[0].trim();
  }
  token() {
    return readFileSync(join(this.sandbox.dataDir, 'token'), 'utf8').trim();
  }
  // A read of the API with the token as a bearer credential, as the tests' own reference.
  async get(path) {
    const res = await fetch(`http://127.0.0.1:${this.port}${path}`, { headers: { Authorization: `Bearer ${this.token()}` } });
    return { status: res.status, body: res.status === 200 ? await res.json() : await res.text() };
  }
}

// The welcome tour opens on a browser's first visit; tests other than the tour's own start with it
// already seen, so its dialog does not stand in front of what they drive.
export async function launchBrowser({ tourSeen = true, hasTouch = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'q9-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    hasTouch,
  });
  context.profileDir = profile;
  if (tourSeen) await context.addInitScript(() => localStorage.setItem('q9.onboarding.seen', '1'));
  return context;
}

export async function closeBrowser(context) {
  await context.close();
  rmSync(context.profileDir, { recursive: true, force: true });
}

// axe-core run in the page; only serious and critical findings fail a test.
const axeSource = readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
export async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(async () => await window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.map((n) => n.target.join(' ') + ' ' + (n.failureSummary ?? '')).join('\n  ')}`);
}

// Signs a page in the way a user does: the link from `q9 open --print`.
export async function signIn(page, tracker) {
  await page.goto(tracker.signInLink());
  await page.waitForURL(/localhost:\d+\/(#.*)?$/);
}

// A tracker over a database generated with the given `gen` arguments (an empty one without), and
// a browser page signed in to it; close() ends all three.
export async function signedInSession(generate = null, beforeStart = async () => {}) {
  const sandbox = new Sandbox();
  if (generate) sandbox.generate(generate);
  const tracker = new Tracker(sandbox, await freePort());
  await tracker.start();
  await beforeStart(tracker);
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await signIn(page, tracker);
  return {
    sandbox,
    tracker,
    browser,
    page,
    async close() {
      await closeBrowser(browser);
      await tracker.stop();
      sandbox.cleanup();
    },
  };
}
