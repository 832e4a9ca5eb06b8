// The dashboard page in a real browser against the real tracker serving a generated year of
// activity: every view shows the server's totals, the range and drill-down rules, hidden series
// surviving a reload, the not-running state and its recovery, a lost session, the theme before the
// first paint, on-demand languages, keyboard use, and no serious accessibility findings.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { axeViolations, closeBrowser, eventually, freePort, launchBrowser, Sandbox, Tracker } from './harness.mjs';

const views = ['overview', 'categories', 'tags', 'apps', 'websites', 'settings'];
const shots = process.env.Q9_SCREENSHOTS;

function fmt(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s - 3600 * h) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}
const pad = (n) => String(n).padStart(2, '0');
const dayText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const unix = (d) => Math.floor(d.getTime() / 1000);
const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());

describe('dashboard page', () => {
  let sandbox, tracker, browser, page, hasDashboard, personalDay;

  before(async () => {
    sandbox = new Sandbox();
    sandbox.generate(['--years', '1', '--seed', '7']);
    // One day before the generated data that holds nothing but personal time.
    const first = Number(sandbox.sql('SELECT MIN(hour_start) FROM hourly;'));
    personalDay = midnight(new Date((first - 3 * 86400) * 1000));
    const hour = unix(personalDay) + 10 * 3600;
    sandbox.sql(
      `INSERT INTO apps(name, category, created_at) VALUES ('Diary Test', 'personal', ${hour});
       INSERT INTO hourly(hour_start, app_id, seconds) SELECT ${hour}, id, 1800 FROM apps WHERE name = 'Diary Test';
       INSERT INTO meta(key, value) VALUES ('database_recovered_at', '${hour}');`,
    );
    tracker = new Tracker(sandbox, await freePort());
    await tracker.start();
    const probe = await tracker.get('/api/dashboard?tab=overview&bucket=hour');
    hasDashboard = probe.status === 200;
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(tracker.signInLink());
    await page.waitForURL(/localhost:\d+\/(#.*)?$/);
  });

  after(async () => {
    if (browser) await closeBrowser(browser);
    if (tracker) await tracker.stop();
    if (sandbox) sandbox.cleanup();
  });

  const open = async (hash) => {
    await page.goto(`${tracker.origin}/${hash}`);
    await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  };
  const needsData = (t) => {
    if (!hasDashboard) t.skip('this tracker has no /api/dashboard yet');
    return !hasDashboard;
  };
  const shownTotal = async () => Number(await page.locator('[data-total]').first().getAttribute('data-total'));

  test('the shell: icon, hashed bundles, the theme before the first paint', async () => {
    const shell = await fetch(`${tracker.origin}/`, { headers: { Authorization: `Bearer ${tracker.token()}` } }).then((r) => r.text());
    assert.match(shell, /<script>[\s\S]*q9\.theme[\s\S]*<\/script>[\s\S]*assets\/index-[\w-]+\.js/);
    for (const path of ['/q9.png', '/fonts/OFL.txt', '/fonts/NotoSans-Regular.ttf.gz']) {
      const r = await fetch(`${tracker.origin}${path}`, { headers: { Authorization: `Bearer ${tracker.token()}` } });
      assert.equal(r.status, 200, path);
    }
    // The theme attribute is set while the document is still being parsed, before any script
    // bundle runs: both from the stored choice and from the system's scheme.
    await page.addInitScript(() => {
      document.addEventListener('readystatechange', () => {
        if (document.readyState === 'interactive') window.__firstTheme = document.documentElement.dataset.theme;
      });
    });
    await open('#/overview');
    await page.evaluate(() => localStorage.setItem('q9.theme', 'dark'));
    await page.reload();
    assert.equal(await page.evaluate(() => window.__firstTheme), 'dark');
    await page.evaluate(() => localStorage.removeItem('q9.theme'));
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    assert.equal(await page.evaluate(() => window.__firstTheme), 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    assert.equal(await page.evaluate(() => window.__firstTheme), 'light');
  });

  test('the sections come in order and the address keeps the view', async () => {
    await open('#/apps?range=weekly');
    const tabs = await page.getByRole('navigation', { name: 'Sections' }).getByRole('link').allTextContents();
    assert.deepEqual(tabs.slice(0, 6), ['Overview', 'By Category', 'By Tag', 'By App', 'By Website', 'Settings']);
    assert.equal(await page.getByRole('link', { name: 'By App' }).getAttribute('aria-current'), 'page');
    assert.equal(await page.getByRole('button', { name: 'Week', exact: true }).getAttribute('aria-pressed'), 'true');
    await page.reload();
    assert.equal(await page.getByRole('button', { name: 'Week', exact: true }).getAttribute('aria-pressed'), 'true');
  });

  test('every view shows the totals the server reports', async (t) => {
    if (needsData(t)) return;
    // Yesterday is complete, so its totals do not move while the test runs.
    const today = midnight(new Date());
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    const yq = `bucket=hour&from=${unix(yesterday)}&to=${unix(today)}`;
    // Every view heads its chart with the range's tracked time, which its rows add up to.
    const sum = (rows) => (rows ?? []).reduce((a, r) => a + r.seconds, 0);
    const totals = {
      overview: (d) => (d.buckets ?? []).reduce((a, b) => a + b.productive + b.neutral + b.distracting + b.personal, 0),
      categories: (d) => (d.buckets ?? []).reduce((a, b) => a + b.productive + b.neutral + b.distracting + b.personal, 0),
      tags: (d) => sum(d.tag_summary),
      apps: (d) => sum(d.summary),
      websites: (d) => d.total_seconds,
    };
    for (const [view, total] of Object.entries(totals)) {
      const answer = (await tracker.get(`/api/dashboard?tab=${view}&${yq}`)).body;
      const want = total(answer);
      assert.equal(want, answer.total_seconds, `${view}: the rows add up to the tracked time`);
      assert.ok(want > 0, `${view}: the generated day has time`);
      await open(`#/${view}?date=${dayText(yesterday)}`);
      await page.locator('[data-total]').first().waitFor();
      assert.equal(await shownTotal(), want, view);
    }
    // Each application's row shows its own time.
    const apps = (await tracker.get(`/api/dashboard?tab=apps&${yq}`)).body.summary;
    await open(`#/apps?date=${dayText(yesterday)}`);
    for (const a of apps.slice(0, 5)) {
      const row = page.getByRole('row').filter({ has: page.getByRole('checkbox', { name: a.title || a.app, exact: true }) });
      assert.equal((await row.getByRole('cell').first().textContent()).trim(), fmt(a.seconds), a.app);
    }
  });

  test('the recovery notice shows until it is hidden', async (t) => {
    if (needsData(t)) return;
    await open('#/overview');
    const notice = page.getByRole('status').filter({ hasText: 'safety copy' });
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Hide' }).click();
    await notice.waitFor({ state: 'detached' });
    await eventually(async () => (await tracker.get('/api/catalog')).body.setup_issues.length === 0, 10000, 'the issue to clear');
    await page.reload();
    await page.locator('[data-total]').first().waitFor();
    assert.equal(await page.getByRole('status').filter({ hasText: 'safety copy' }).count(), 0);
  });

  test('the yearly view has twelve bars and March opens March', async (t) => {
    if (needsData(t)) return;
    const now = new Date();
    const year = now.getMonth() >= 2 ? now.getFullYear() : now.getFullYear() - 1;
    await open(`#/overview?range=yearly&date=${year}-06-01`);
    const chart = page.getByRole('group', { name: 'Activity by category' });
    await chart.waitFor();
    assert.equal(await chart.locator('g.bar').count(), 12);
    const march = chart.getByRole('button', { name: new RegExp(`^March ${year}`) });
    await march.click();
    await page.waitForURL(new RegExp(`range=monthly&date=${year}-03-01`));
    assert.match(await page.getByRole('heading', { level: 1 }).textContent(), new RegExp(`March ${year}`));
    const monthBars = page.getByRole('group', { name: 'Activity by category' }).locator('g.bar');
    await eventually(async () => (await monthBars.count()) === 31, 30000, 'the 31 bars of March');
    // A month wholly before the data is refused: no button to press.
    const early = await tracker.get('/api/catalog');
    const first = new Date(early.body.data_from * 1000);
    if (first.getMonth() > 0) {
      await open(`#/overview?range=yearly&date=${dayText(first)}`);
      // The year's twelve bars are drawn before anything is counted.
      const yearBars = page.getByRole('group', { name: 'Activity by category' }).locator('g.bar');
      await eventually(async () => (await yearBars.count()) === 12, 30000, 'the twelve bars of the first year');
      const before = new Date(first.getFullYear(), first.getMonth() - 1, 1).toLocaleString('en-US', { month: 'long' });
      assert.equal(await page.getByRole('button', { name: new RegExp(`^${before} `) }).count(), 0);
      assert.equal(await page.getByRole('img', { name: new RegExp(`^${before} `) }).count(), 1);
    }
  });

  test('a Wednesday\'s week runs from Sunday to Sunday, and the keyboard drills into a day', async (t) => {
    if (needsData(t)) return;
    const now = new Date();
    const wed = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 4) % 7) - 7);
    assert.equal(wed.getDay(), 3);
    const asked = page.waitForRequest((r) => r.url().includes('/api/dashboard') && r.url().includes('bucket=dow'));
    await open(`#/overview?range=weekly&date=${dayText(wed)}`);
    const url = new URL((await asked).url());
    const sunday = new Date(wed.getFullYear(), wed.getMonth(), wed.getDate() - 3);
    const next = new Date(wed.getFullYear(), wed.getMonth(), wed.getDate() + 4);
    assert.equal(Number(url.searchParams.get('from')), unix(sunday));
    assert.equal(Number(url.searchParams.get('to')), unix(next));
    const chart = page.getByRole('group', { name: 'Activity by category' });
    await chart.waitFor();
    const bars = chart.locator('g.bar');
    assert.equal(await bars.count(), 7);
    assert.match(await bars.first().getAttribute('aria-label'), /^Sunday/);
    // One tab stop for the chart; the arrows move along it and Enter opens the day.
    await bars.first().focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await page.waitForURL(new RegExp(`date=${dayText(wed)}$`));
    assert.equal(await page.getByRole('button', { name: 'Day', exact: true }).getAttribute('aria-pressed'), 'true');
  });

  test('only personal time scores "–"', async (t) => {
    if (needsData(t)) return;
    await open(`#/overview?date=${dayText(personalDay)}`);
    await page.getByText('Not enough work time to score yet.').waitFor();
    await page.getByRole('img', { name: /^Productivity score: –\./ }).waitFor();
    assert.equal(await shownTotal(), 1800);
  });

  test('a hidden series stays hidden after a reload', async (t) => {
    if (needsData(t)) return;
    await open('#/apps');
    const first = page.getByRole('row').nth(1).getByRole('checkbox');
    await first.waitFor();
    const name = (await page.getByRole('row').nth(1).locator('.name').textContent()).trim();
    await first.uncheck();
    const chart = page.getByRole('group', { name: 'By App' });
    const labels = async () => (await chart.locator('g.bar').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).join('\n');
    await eventually(async () => !(await labels()).includes(name), 10000, 'the series to leave the chart');
    await page.reload();
    await page.getByRole('checkbox', { name, exact: true }).waitFor();
    assert.equal(await page.getByRole('checkbox', { name, exact: true }).isChecked(), false);
    assert.ok(!(await labels()).includes(name));
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('q9.chart.hidden.apps')));
    assert.equal(stored.length, 1);
    await page.getByRole('button', { name: 'Show all', exact: true }).first().click();
    assert.equal(await page.getByRole('checkbox', { name, exact: true }).isChecked(), true);
  });

  test('a tag\'s colour is set from its swatch', async (t) => {
    if (needsData(t)) return;
    await open('#/tags');
    const swatch = page.getByLabel(/^Colour of tag /).first();
    await swatch.waitFor();
    const tag = (await swatch.getAttribute('aria-label')).replace(/^Colour of tag /, '');
    const put = page.waitForResponse((r) => r.url().includes('/api/tags/') && r.request().method() === 'PUT');
    await swatch.fill('#123456');
    const status = (await put).status();
    if (status === 404 || status === 405) return t.skip('this tracker has no tag route yet');
    assert.equal(status, 204);
    assert.equal((await tracker.get('/api/catalog')).body.tag_colors[tag], '#123456');
    const row = page.getByRole('row').filter({ has: page.getByLabel(`Colour of tag ${tag}`, { exact: true }) });
    await row.getByRole('button', { name: 'Automatic colour' }).click();
    await eventually(async () => !(tag in (await tracker.get('/api/catalog')).body.tag_colors), 10000, 'the colour to go');
  });

  test('without the extension or native tracking, By Website says how to get website time', async (t) => {
    if (needsData(t)) return;
    await open('#/websites');
    const notice = page.getByRole('region', { name: 'Website time is not being recorded' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /browser extension/);
    assert.match(await notice.textContent(), /accessibility interface/);
    assert.doesNotMatch(await notice.textContent(), /System Settings|Accessibility permission|macOS/);
    const action = notice.getByRole('button');
    const put = page.waitForResponse((r) => r.url().endsWith('/api/settings/native-browser-sampling') && r.request().method() === 'PUT');
    await action.click();
    assert.equal((await put).status(), 204);
    assert.equal((await tracker.get('/api/settings')).body.native_browser_sampling, true);
  });

  test('another language is loaded when chosen', async () => {
    await open('#/settings/general');
    const bundle = page.waitForResponse((r) => /\/assets\/de-[\w-]+\.js$/.test(r.url()));
    await page.getByLabel('Language').selectOption('de');
    await bundle;
    await page.getByRole('link', { name: 'Übersicht' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
    await page.reload();
    await page.getByRole('link', { name: 'Übersicht' }).waitFor();
    await page.getByLabel('Sprache').selectOption('');
    await page.getByRole('link', { name: 'Overview' }).waitFor();
  });

  test('no serious accessibility findings in any view, light or dark, wide or narrow', async () => {
    const problems = [];
    if (shots) mkdirSync(shots, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        for (const view of views) {
          await open(`#/${view}`);
          if (view !== 'settings' && hasDashboard) await page.locator('[data-total]').first().waitFor();
          for (const v of await axeViolations(page)) problems.push(`${view} ${scheme} ${size.width}: ${v}`);
          if (shots) await page.screenshot({ path: join(shots, `${view}-${scheme}-${size.width}.png`), fullPage: true });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(problems.length, 0, problems.join('\n'));
  });

  test('a stopped tracker shows the not-running state, and the page recovers when it is back', async () => {
    await open('#/overview');
    await tracker.stop();
    await page.getByRole('heading', { name: 'Q9 is not running' }).waitFor({ timeout: 60000 });
    await page.getByText('Open it again from your applications menu. This page reconnects by itself.').waitFor();
    await tracker.start();
    await page.getByRole('heading', { name: 'Q9 is not running' }).waitFor({ state: 'detached', timeout: 60000 });
    await page.getByRole('group', { name: 'Range' }).first().waitFor();
  });

  test('a changed token sends the page to the sign-in page', async () => {
    await open('#/overview');
    await tracker.stop();
    const { rmSync } = await import('node:fs');
    rmSync(join(sandbox.dataDir, 'token'));
    await tracker.start();
    await page.getByRole('heading', { name: 'This dashboard is private' }).waitFor({ timeout: 60000 });
  });
});
