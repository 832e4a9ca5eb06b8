// The settings pages in a real browser against the real tracker: goals added, reordered from the
// keyboard, edited, deleted and undone and deleted for good once the undo time is up; an
// application recategorised and a tag merged onto another; a website rule added from a pasted
// address and removed; a general switch and a number of minutes; the debug tail; the welcome tour
// shown once; and no serious accessibility findings in any section, light or dark, wide or narrow.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { gunzipSync, gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { axeViolations, closeBrowser, eventually, freePort, launchBrowser, Sandbox, Tracker } from './harness.mjs';

const shots = process.env.Q9_SCREENSHOTS;
// Each section with a heading that shows once it has what it needs to draw.
const sections = { general: 'About this Q9', goals: 'Your goals', apps: 'Tags', websites: 'Website rules', devices: 'Your computers', backup: null };

describe('settings pages', () => {
  let sandbox, tracker, browser, page;

  before(async () => {
    sandbox = new Sandbox();
    sandbox.generate(['--years', '1', '--seed', '11']);
    // No goals yet, two applications with tags of their own (a rename lands on "Deep"), and the
    // debug section on.
    sandbox.sql(
      `DELETE FROM goals;
       INSERT OR REPLACE INTO meta(key, value) VALUES ('debug_enabled', '1');
       INSERT INTO apps(name, category, tag, created_at) VALUES ('Tagged Writer', 'neutral', 'drafts', 0), ('Deep Editor', 'productive', 'Deep', 0);`,
    );
    tracker = new Tracker(sandbox, await freePort());
    await tracker.start();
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
  const goals = async () => (await tracker.get('/api/goals')).body;
  const app = async (name) => (await tracker.get('/api/catalog')).body.apps.find((a) => a.name === name);

  test('goals: checks, add, keyboard order, time, undo, and deletion after the undo time', async () => {
    await open('#/settings/goals');
    const form = page.getByRole('region', { name: 'Add a goal' });
    await form.waitFor();
    // Checks made before anything is sent.
    await form.getByLabel('Hours').fill('0');
    await form.getByRole('button', { name: 'Add goal' }).click();
    await form.getByText('Set a time greater than zero.').waitFor();
    await form.getByLabel('Hours').fill('25');
    await form.getByRole('button', { name: 'Add goal' }).click();
    await form.getByRole('alert').filter({ hasText: 'more time than there is in a day' }).waitFor();
    await form.getByLabel('Goal for').selectOption('app');
    await form.getByLabel('Hours').fill('1');
    await form.getByRole('button', { name: 'Add goal' }).click();
    await form.getByText('Choose the app this goal is for.').waitFor();
    assert.equal((await goals()).length, 0);

    // Two goals: productive time at least 4 h a day (the defaults), and total activity at most 9 h.
    await form.getByLabel('Goal for').selectOption('category');
    await form.getByLabel('Hours').fill('4');
    await form.getByRole('button', { name: 'Add goal' }).click();
    const list = page.getByRole('region', { name: 'Your goals' });
    await list.getByRole('button', { name: 'Move Productive: at least 4h 0m a day' }).waitFor();
    await form.getByLabel('Goal for').selectOption('total');
    await form.getByLabel('Kind').selectOption('at_most');
    await form.getByLabel('Hours').fill('9');
    await form.getByRole('button', { name: 'Add goal' }).click();
    await list.getByRole('button', { name: 'Move Total activity: at most 9h 0m a day' }).waitFor();
    // The same goal again is refused in the user's words.
    await form.getByRole('button', { name: 'Add goal' }).click();
    await form.getByText('You already have this goal. To change its time, click the time in the list below.').waitFor();
    const [productive, total] = await goals();
    assert.equal(productive.kind, 'category');
    assert.equal(productive.seconds, 14400);
    assert.equal(total.direction, 'at_most');

    // The arrow key moves the total goal up and sends the whole order.
    const order = page.waitForRequest((r) => r.url().endsWith('/api/goals/order') && r.method() === 'PUT');
    await list.getByRole('button', { name: /^Move Total activity/ }).focus();
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(JSON.parse((await order).postData()), { ids: [total.id, productive.id] });
    await eventually(async () => (await goals())[0].id === total.id, 10000, 'the new order');
    // The handle keeps the focus, so the next press moves the same goal again.
    assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^Move Total activity/);

    // Clicking the time edits it.
    await list.getByRole('button', { name: /^Change the time of Productive/ }).click();
    await list.getByRole('spinbutton', { name: 'Hours' }).fill('5');
    await list.getByRole('spinbutton', { name: 'Minutes' }).fill('30');
    await list.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await goals()).find((g) => g.id === productive.id).seconds === 5 * 3600 + 1800, 10000, 'the new time');
    await list.getByRole('button', { name: 'Change the time of Productive: at least 5h 30m a day' }).waitFor();

    // Deleted and undone: the goal leaves the list and comes back, and nothing is sent.
    let deletes = 0;
    page.on('request', (r) => r.method() === 'DELETE' && r.url().includes('/api/goals/') && deletes++);
    await list.getByRole('button', { name: /^Delete Total activity/ }).click();
    await list.getByText('Goal deleted.').waitFor();
    assert.equal(await list.getByRole('button', { name: /^Move Total activity/ }).count(), 0);
    await list.getByRole('button', { name: 'Undo' }).click();
    await list.getByRole('button', { name: /^Move Total activity/ }).waitFor();
    assert.equal(deletes, 0);
    assert.equal((await goals()).length, 2);

    // Deleted for good once the undo time is up.
    const started = Date.now();
    const gone = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().endsWith(`/api/goals/${total.id}`), { timeout: 60000 });
    await list.getByRole('button', { name: /^Delete Total activity/ }).click();
    await gone;
    assert.ok(Date.now() - started >= 7500, `the deletion waited ${Date.now() - started} ms`);
    await eventually(async () => (await goals()).length === 1, 10000, 'the deletion');

    // Another goal change sends a held-back deletion at once.
    const now = page.waitForRequest((r) => r.method() === 'DELETE' && r.url().endsWith(`/api/goals/${productive.id}`));
    await list.getByRole('button', { name: /^Delete Productive/ }).click();
    await form.getByRole('button', { name: 'Add goal' }).click();
    await now;
    await eventually(async () => { const g = await goals(); return g.length === 1 && g[0].kind === 'total'; }, 10000, 'the swap');
  });

  test('apps: a new category, a new tag, and a tag renamed onto an existing one', async () => {
    await open('#/settings/apps');
    await page.getByRole('searchbox', { name: 'Search apps' }).fill('tagged writer');
    const category = page.getByRole('combobox', { name: 'Category of Tagged Writer' });
    await category.selectOption('distracting');
    await eventually(async () => (await app('Tagged Writer')).category === 'distracting', 10000, 'the category');
    // A tag typed in place.
    await page.getByRole('combobox', { name: 'Tag of Tagged Writer' }).selectOption({ label: '+ New tag…' });
    await page.getByRole('textbox', { name: 'New tag for Tagged Writer' }).fill('essays');
    await page.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await app('Tagged Writer')).tag === 'essays', 10000, 'the new tag');

    // Renaming "essays" to "deep" lands on the existing "Deep": both applications carry it.
    const tags = page.getByRole('region', { name: 'Tags' });
    await tags.getByRole('button', { name: 'Rename tag essays' }).click();
    await tags.getByRole('textbox', { name: 'Rename tag essays' }).fill('deep');
    await tags.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await app('Tagged Writer')).tag === 'Deep', 10000, 'the merge');
    assert.equal((await app('Deep Editor')).tag, 'Deep');
    await tags.getByRole('button', { name: 'Rename tag essays' }).waitFor({ state: 'detached' });
    // A blank name is refused in the user's words.
    await tags.getByRole('button', { name: 'Rename tag Deep' }).click();
    await tags.getByRole('textbox', { name: 'Rename tag Deep' }).fill('  ');
    await tags.getByRole('button', { name: 'Save' }).click();
    await tags.getByText('Type a name for the tag.').waitFor();

    // Removal names what goes before anything is deleted.
    await page.getByRole('button', { name: 'Remove Tagged Writer' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Tagged Writer?' });
    await dialog.getByText(/time recorded for this app will be deleted/).waitFor();
    await dialog.getByText('No goals go with it.').waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(await app('Tagged Writer'));
  });

  test('websites: a rule from a pasted address, a coded error, and removal', async () => {
    await open('#/settings/websites');
    const form = page.getByRole('region', { name: 'Add a website' });
    const entry = form.getByRole('textbox', { name: 'Website' });
    await entry.fill('exa_mple.com');
    await form.getByRole('button', { name: 'Add website' }).click();
    await form.getByText('“_” can’t be part of a website address.').waitFor();
    await entry.fill('  https://Docs.Example.com/Guide/?tab=2#part ');
    await form.getByText('It will be added as docs.example.com/Guide.').waitFor();
    await form.getByRole('textbox', { name: 'Display name' }).fill('The Guide');
    await form.getByRole('button', { name: 'Add website' }).click();
    const rule = async () => (await tracker.get('/api/catalog')).body.websites.find((w) => w.host === 'docs.example.com/Guide');
    await eventually(async () => (await rule())?.title === 'The Guide', 10000, 'the rule');
    const rules = page.getByRole('region', { name: 'Website rules' });
    await rules.getByRole('combobox', { name: 'Category of The Guide' }).selectOption('productive');
    await eventually(async () => (await rule()).category === 'productive', 10000, 'the category');
    await rules.getByRole('button', { name: 'Remove docs.example.com/Guide' }).click();
    await eventually(async () => !(await rule()), 10000, 'the removal');
    await rules.getByRole('button', { name: 'Remove docs.example.com/Guide' }).waitFor({ state: 'detached' });
  });

  test('general: a switch and a number of minutes reach the tracker', async () => {
    await open('#/settings/general');
    const before = (await tracker.get('/api/settings')).body;
    const update = page.getByRole('switch', { name: 'Check for updates' });
    assert.equal(await update.isChecked(), before.update_check);
    await update.click();
    await eventually(async () => (await tracker.get('/api/settings')).body.update_check === !before.update_check, 10000, 'the switch');
    assert.equal(await update.isChecked(), !before.update_check);
    const media = page.getByRole('switch', { name: 'Watching and listening count as activity' });
    assert.equal(await media.isChecked(), before.media_counts_as_active);
    await media.click();
    await eventually(async () => (await tracker.get('/api/settings')).body.media_counts_as_active === !before.media_counts_as_active, 10000, 'the media switch');
    await page.getByRole('switch', { name: 'Desktop notifications' }).check();
    await page.getByRole('switch', { name: 'Hydration reminder' }).check();
    const minutes = page.getByRole('spinbutton', { name: 'Minutes between hydration reminders' });
    await minutes.fill('500');
    await minutes.press('Enter');
    await page.getByText('Choose 1 to 240 minutes.').waitFor();
    await minutes.fill('45');
    await minutes.press('Enter');
    await eventually(async () => (await tracker.get('/api/settings')).body.notify_break_minutes === 45, 10000, 'the minutes');
    await page.getByText('Version', { exact: true }).waitFor();
    assert.match(await page.getByRole('region', { name: 'About this Q9' }).textContent(), /Commit/);
  });

  test('debug: the tail is read again every few seconds', async () => {
    await open('#/overview');
    const reads = [];
    const listen = (r) => r.url().includes('/api/debug/recent?limit=30') && reads.push(Date.now());
    page.on('request', listen);
    await page.getByRole('link', { name: 'Debug' }).click();
    await page.getByText(/^Refreshed \d+ s ago$/).waitFor();
    await eventually(() => reads.length >= 2, 30000, 'a second read');
    page.off('request', listen);
    assert.ok(reads[1] - reads[0] >= 4000, 'the reads are five seconds apart');
  });

  test('the welcome tour shows on the first visit only, and the help button reopens it', async () => {
    const fresh = await launchBrowser({ tourSeen: false });
    try {
      const p = await fresh.newPage();
      await p.goto(tracker.signInLink());
      const tour = p.getByRole('dialog', { name: 'Welcome to Q9' });
      await tour.waitFor();
      await tour.getByRole('button', { name: 'Next', exact: true }).click();
      await p.getByRole('dialog', { name: 'Pick a period' }).waitFor();
      await p.getByRole('button', { name: 'Skip tour' }).click();
      await p.getByRole('dialog').waitFor({ state: 'detached' });
      assert.equal(await p.evaluate(() => localStorage.getItem('q9.onboarding.seen')), '1');
      await p.reload();
      await p.getByRole('navigation', { name: 'Sections' }).waitFor();
      assert.equal(await p.getByRole('dialog').count(), 0);
      await p.getByRole('button', { name: 'Show the welcome tour' }).click();
      await p.getByRole('dialog', { name: 'Welcome to Q9' }).waitFor();
      for (let i = 0; i < 7; i++) await p.getByRole('button', { name: 'Next', exact: true }).click();
      await p.getByRole('button', { name: 'Done' }).click();
      await p.getByRole('dialog').waitFor({ state: 'detached' });
    } finally {
      await closeBrowser(fresh);
    }
  });

  test('devices: a refused folder says why, a good one is written to, another computer is picked', async () => {
    await open('#/settings/devices');
    const card = page.getByRole('region', { name: 'Your computers' });
    await card.getByLabel('Synced folder').fill('Sync/q9');
    await card.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'must be an absolute path' }).waitFor();

    const folder = join(sandbox.root, 'Sync');
    mkdirSync(folder);
    await card.getByLabel('Name of this computer').fill('Study desk');
    await card.getByLabel('Synced folder').fill(folder);
    await card.getByRole('button', { name: 'Save' }).click();
    const list = page.getByRole('region', { name: 'Computers' });
    await list.getByRole('cell', { name: 'Study desk (this computer)' }).waitFor();
    const own = await eventually(() => readdirSync(folder).find((f) => /^q9-[0-9a-f]{32}\.q9sync$/.test(f)));
    // No picker while this is the only computer (asked once the view has its data).
    await open('#/overview');
    await page.getByRole('group', { name: 'Range' }).first().waitFor();
    await eventually(async () => (await tracker.get('/api/devices')).body.length === 1);
    assert.equal(await page.getByLabel('Show', { exact: true }).count(), 0);

    // Another computer's file, made from this one's, read on "Sync now".
    const doc = JSON.parse(gunzipSync(readFileSync(join(folder, own))).toString());
    const otherId = 'fedcba9876543210fedcba9876543210';
    doc.device = { ...doc.device, id: otherId, name: 'Old laptop' };
    writeFileSync(join(folder, `q9-${otherId}.q9sync`), gzipSync(JSON.stringify(doc)));
    await open('#/settings/devices');
    await page.getByRole('button', { name: 'Sync now' }).click();
    await page.getByRole('region', { name: 'Computers' }).getByRole('cell', { name: 'Old laptop' }).waitFor();

    // The picker beside the range: the choice goes into the address and the answer counts it.
    await open('#/overview');
    await page.getByLabel('Show', { exact: true }).selectOption('this');
    await page.waitForURL(/device=this/);
    await page.getByLabel('Show', { exact: true }).selectOption(otherId);
    await page.waitForURL(new RegExp('device=' + otherId));
    await page.getByLabel('Show', { exact: true }).selectOption('all');
    await page.waitForURL((u) => !u.hash.includes('device='));

    // Goals count this computer only when told.
    await open('#/settings/devices');
    await page.getByLabel('Goals count').selectOption('this');
    await eventually(async () => (await tracker.get('/api/settings')).body.goals_devices === 'this');
  });

  test('no serious accessibility findings in any settings section, light or dark, wide or narrow', async () => {
    const problems = [];
    if (shots) mkdirSync(shots, { recursive: true });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        for (const [sub, heading] of Object.entries(sections)) {
          await open(`#/settings/${sub}`);
          await page.getByRole('link', { name: sub[0].toUpperCase() + sub.slice(1), exact: true }).and(page.locator('[aria-current="page"]')).waitFor();
          if (heading) await page.getByRole('heading', { name: heading, exact: true }).waitFor();
          // The pointer rests outside the page, so no hover state shows in the pictures.
          await page.mouse.move(size.width - 1, size.height - 1);
          for (const v of await axeViolations(page)) problems.push(`${sub} ${scheme} ${size.width}: ${v}`);
          if (shots) await page.screenshot({ path: join(shots, `settings-${sub}-${scheme}-${size.width}.png`), fullPage: true });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(problems.length, 0, problems.join('\n'));
  });
});
