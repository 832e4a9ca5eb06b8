// Pausing and forgetting from the page, in a real browser against the real tracker: the header's
// control and the banner while paused, a pause from outside the page showing at once (the page
// follows the status through one waiting request), forgetting the last minutes in one click, and
// a chosen range that says which whole hours it widens to before it is confirmed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, closeBrowser, eventually, freePort, launchBrowser, Sandbox, Tracker } from './harness.mjs';

describe('pausing and forgetting on the page', () => {
  let sandbox, tracker, browser, page;
  const now = () => Math.floor(Date.now() / 1000);
  const folded = Math.floor(now() / 3600) * 3600 - 3 * 3600;

  const post = async (path, body) => {
    const res = await fetch(`http://127.0.0.1:${tracker.port}${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${tracker.token()}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };
  const state = async () => (await tracker.get('/api/status')).body;
  const banner = () => page.locator('.paused-banner');
  const control = () => page.locator('.pause-control');
  const choose = async (label) => {
    await control().locator('summary').click();
    await control().getByRole('button', { name: label, exact: true }).click();
  };

  before(async () => {
    sandbox = new Sandbox();
    // A first run makes the database; then raw samples every 5 s over the last ten minutes and
    // one folded hour three hours ago.
    tracker = new Tracker(sandbox, await freePort());
    await tracker.start();
    await tracker.stop();
    let sql = `INSERT INTO apps (id, name, created_at) VALUES (7, 'Editor', 1);
      INSERT INTO hourly (hour_start, app_id, seconds) VALUES (${folded}, 7, 1800);`;
    for (let ts = Math.floor((now() - 600) / 5) * 5; ts < now(); ts += 5) {
      sql += `INSERT INTO samples (ts, app_id) VALUES (${ts}, 7);`;
    }
    sandbox.sql(sql);
    await tracker.start();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(tracker.signInLink());
    await page.waitForURL(/localhost:\d+\/(#.*)?$/);
    await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  });

  after(async () => {
    if (browser) await closeBrowser(browser);
    if (tracker) await tracker.stop();
    if (sandbox) sandbox.cleanup();
  });

  test('the header pauses and the banner resumes', async () => {
    await control().locator('summary').waitFor();
    assert.equal(await control().locator('summary').textContent(), 'Pause');
    await choose('Pause for 1 hour');
    await banner().waitFor();
    assert.match(await banner().textContent(), /Tracking is paused until .+: nothing is recorded\./);
    const s = await state();
    assert.equal(s.state, 'paused');
    assert.ok(Math.abs(s.paused_until - (now() + 3600)) <= 5, `paused until ${s.paused_until}`);
    assert.equal(await control().locator('summary').textContent(), 'Resume');
    assert.match(await control().locator('.paused-note').textContent(), /^Paused until /);
    assert.deepEqual(await axeViolations(page), []);

    await banner().getByRole('button', { name: 'Resume' }).click();
    await banner().waitFor({ state: 'detached' });
    assert.equal((await state()).paused_until, 0);
  });

  test('a pause from elsewhere shows at once, and so does its end', async () => {
    assert.equal((await post('/api/pause', { until: 'resumed' })).status, 200);
    await banner().waitFor({ timeout: 10000 });
    assert.match(await banner().textContent(), /until you resume/);
    assert.equal((await post('/api/resume', {})).status, 200);
    await banner().waitFor({ state: 'detached', timeout: 10000 });
  });

  test('forgetting the last five minutes takes one click', async () => {
    // Both bounds fixed once: a bound read again a second later would count another sample.
    const at = now();
    const recent = () => Number(sandbox.sql(`SELECT count(*) FROM samples WHERE ts >= ${at - 290};`));
    const older = () => Number(sandbox.sql(`SELECT count(*) FROM samples WHERE ts < ${at - 310};`));
    assert.ok(recent() > 0);
    const kept = older();
    await choose('Forget the last 5 minutes');
    await control().locator('.control-message').waitFor();
    assert.match(await control().locator('.control-message').textContent(), /^Forgot \d+m( \d+s)? of activity\.$/);
    assert.equal(recent(), 0);
    assert.equal(older(), kept);
  });

  test('a chosen range says which whole hours it widens to before it goes', async () => {
    await choose('Forget a range…');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const local = (unix) => {
      const d = new Date(unix * 1000);
      const p = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
    };
    await dialog.getByLabel('From').fill(local(folded + 600));
    await dialog.getByLabel('To').fill(local(folded + 1200));
    await dialog.getByRole('button', { name: 'Check' }).click();
    const preview = dialog.locator('.forget-preview');
    await preview.waitFor();
    assert.match(await preview.textContent(), /This removes 30m of activity\. Hours already folded into hourly totals go whole/);
    // Nothing has gone yet.
    assert.equal(sandbox.sql(`SELECT count(*) FROM hourly WHERE hour_start = ${folded};`), '1');
    await dialog.getByRole('button', { name: 'Forget' }).click();
    await dialog.waitFor({ state: 'detached' });
    await eventually(() => sandbox.sql(`SELECT count(*) FROM hourly WHERE hour_start = ${folded};`) === '0', 10000, 'the hour to go');
    assert.match(await control().locator('.control-message').textContent(), /^Forgot 30m of activity\.$/);
  });
});
