// The data views as a demanding user reads them, in a real browser against the real tracker over a
// generated year: one tracked time in every view, one colour per thing, finished goals that say
// met or missed, bars that can be read exactly (tooltip, legend), hidden series that are said,
// empty and broken states, and the accessibility and layout details. Each test names the fault it
// guards against.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { axeViolations, closeBrowser, eventually, launchBrowser, signedInSession, signIn } from './harness.mjs';

const pad = (n) => String(n).padStart(2, '0');
const dayText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const unix = (d) => Math.floor(d.getTime() / 1000);
const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);

// WCAG contrast of two CSS rgb() colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

describe('the data views', () => {
  let session, tracker, page;
  const today = midnight(new Date());
  const yesterday = addDays(today, -1);
  before(async () => {
    session = await signedInSession(['--years', '1', '--seed', '11']);
    ({ tracker, page } = session);
  });
  after(async () => session && (await session.close()));

  const open = async (hash) => {
    await page.goto(`${tracker.origin}/${hash}`);
    await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  };
  const shownTotal = async () => {
    await page.locator('[data-total]').first().waitFor();
    return Number(await page.locator('[data-total]').first().getAttribute('data-total'));
  };
  const swatchOf = async (name) => {
    const row = page.getByRole('row').filter({ has: page.getByRole('checkbox', { name, exact: true }) });
    return row.locator('.swatch, input[type=color]').first().evaluate((el) => (el.tagName === 'INPUT' ? el.value : getComputedStyle(el).backgroundColor));
  };

  test('every view heads its chart with the same tracked time, ignored websites left out', async () => {
    for (const [range, date] of [['daily', yesterday], ['weekly', yesterday], ['monthly', yesterday], ['yearly', yesterday]]) {
      const seen = {};
      for (const view of ['overview', 'categories', 'tags', 'apps', 'websites']) {
        await open(`#/${view}?range=${range}&date=${dayText(date)}`);
        seen[view] = await shownTotal();
      }
      assert.ok(seen.overview > 0, `${range}: the generated data has time`);
      for (const view of Object.keys(seen)) assert.equal(seen[view], seen.overview, `${range} ${view}: ${JSON.stringify(seen)}`);
    }
  });

  test('an application keeps its colour in every range, and no automatic colour repeats a chosen one', async () => {
    // Terminal ranks differently in a week than in a year; its colour does not change.
    const colours = [];
    for (const range of ['weekly', 'monthly', 'yearly']) {
      await open(`#/apps?range=${range}&date=${dayText(yesterday)}`);
      await page.getByRole('checkbox', { name: 'Terminal', exact: true }).waitFor();
      colours.push(await swatchOf('Terminal'));
    }
    assert.equal(new Set(colours).size, 1, colours.join(' '));
    // Firefox's own orange is not given to any other application of the year.
    await page.getByRole('button', { name: /^Show all \d+$/ }).click();
    const firefox = await swatchOf('Firefox');
    const names = await page.getByRole('row').getByRole('checkbox').evaluateAll((els) => els.map((e) => e.closest('label').textContent.trim()));
    for (const name of names.filter((n) => n !== 'Firefox')) assert.notEqual(await swatchOf(name), firefox, name);
    // No two tags of the year share a colour.
    await open(`#/tags?range=yearly&date=${dayText(yesterday)}`);
    await page.getByRole('checkbox', { name: 'Untagged', exact: true }).waitFor();
    const tags = await page.getByRole('row').getByRole('checkbox').evaluateAll((els) => els.map((e) => e.closest('label').textContent.trim()));
    const tagColours = [];
    for (const tag of tags) tagColours.push(await swatchOf(tag));
    assert.equal(new Set(tagColours).size, tagColours.length, tagColours.join(' '));
  });

  test('a finished day\'s goals say met or missed, and a month says which day they are for', async () => {
    const q = `bucket=hour&from=${unix(yesterday)}&to=${unix(today)}`;
    const total = (await tracker.get(`/api/dashboard?tab=overview&${q}`)).body.total_seconds;
    assert.ok(total > 600);
    const post = (goal) =>
      fetch(`http://127.0.0.1:${tracker.port}/api/goals`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${tracker.token()}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(goal),
      }).then((r) => assert.equal(r.status, 201));
    // 85 % of a daily target ("approaching" while the day ran), and a limit that was kept.
    await post({ kind: 'total', target_key: '', period: 'daily', direction: 'at_least', seconds: Math.min(86400, Math.ceil(total / 0.85)) });
    await post({ kind: 'total', target_key: '', period: 'daily', direction: 'at_most', seconds: Math.min(86400, total + 3600) });
    await open(`#/overview?date=${dayText(yesterday)}`);
    const goals = page.getByRole('region', { name: 'Goals' });
    await goals.getByRole('listitem').first().waitFor();
    const items = (await goals.getByRole('listitem').allTextContents()).filter((x) => x.startsWith('Total activity'));
    assert.equal(items.length, 2, items.join(' | '));
    const least = items.find((x) => x.includes('≥'));
    const most = items.find((x) => x.includes('≤'));
    assert.match(least, /missed/);
    assert.doesNotMatch(least, /approaching/);
    assert.match(most, /met/);
    assert.doesNotMatch(most, /on track/);
    // The month's view shows today's daily goals and says so.
    await open(`#/overview?range=monthly&date=${dayText(yesterday)}`);
    await goals.getByRole('listitem').first().waitFor();
    const label = new Intl.DateTimeFormat('en-US', { weekday: 'long', month: 'long', day: 'numeric' });
    const lastOfMonth = new Date(yesterday.getFullYear(), yesterday.getMonth() + 1, 0);
    const shownDay = lastOfMonth < today ? lastOfMonth : today;
    assert.match(await goals.textContent(), new RegExp(`for ${label.format(shownDay)}`));
  });

  test('a bar\'s breakdown shows on hover and focus, sorted with totals, and the legend isolates a series', async () => {
    await open(`#/apps?range=weekly&date=${dayText(yesterday)}`);
    const chart = page.getByRole('group', { name: 'By App' });
    await chart.waitFor();
    const bar = chart.getByRole('button').nth(1);
    await bar.hover();
    const tip = page.getByRole('tooltip');
    await tip.waitFor();
    const values = await tip.getByRole('listitem').allTextContents();
    assert.ok(values.length > 1, values.join('|'));
    const seconds = (text) => {
      const h = /(\d+)h/.exec(text);
      const m = /(\d+)m/.exec(text);
      const s = /(\d+)s$/.exec(text);
      return (h ? +h[1] * 3600 : 0) + (m ? +m[1] * 60 : 0) + (s ? +s[1] : 0);
    };
    const times = values.map((v) => seconds(v.replace(/^.*?(\d)/, '$1')));
    assert.deepEqual([...times].sort((a, b) => b - a), times);
    // The keyboard shows the same.
    await chart.getByRole('button').first().focus();
    await page.keyboard.press('ArrowRight');
    await tip.waitFor();
    // More series get their own colour than the ten of before, and the legend isolates one.
    const legend = page.getByRole('list', { name: 'Series of By App' });
    const entries = legend.getByRole('button');
    assert.ok((await entries.count()) > 10);
    const first = (await entries.first().textContent()).trim();
    await entries.first().click();
    assert.equal(await entries.first().getAttribute('aria-pressed'), 'true');
    const labels = await chart.getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    for (const l of labels) assert.ok(!/other/.test(l), l);
    assert.ok(labels.some((l) => l.includes(first)));
  });

  test('on a touch screen the first tap shows a bar\'s breakdown and the second drills', async () => {
    const touch = await launchBrowser({ hasTouch: true });
    try {
      const p = await touch.newPage();
      await signIn(p, tracker);
      await p.goto(`${tracker.origin}/#/overview?range=weekly&date=${dayText(yesterday)}`);
      const bar = p.getByRole('group', { name: 'Activity by category' }).getByRole('button').nth(1);
      await bar.waitFor();
      const before = p.url();
      await bar.tap();
      await p.getByRole('tooltip').waitFor();
      assert.equal(p.url(), before);
      await bar.tap();
      await p.waitForURL((u) => u.toString() !== before);
      assert.equal(await p.getByRole('button', { name: 'Day', exact: true }).getAttribute('aria-pressed'), 'true');
    } finally {
      await closeBrowser(touch);
    }
  });

  test('hidden series are said beside the chart and the exports, with one click to show them all', async () => {
    await open(`#/apps?date=${dayText(yesterday)}`);
    const row = page.getByRole('row').nth(1);
    const name = (await row.locator('.name').textContent()).trim();
    await row.getByRole('checkbox').uncheck();
    await page.reload();
    await page.getByRole('checkbox', { name, exact: true }).waitFor();
    const notes = page.getByRole('status').filter({ hasText: name });
    await eventually(async () => (await notes.count()) === 2, 10000, 'a note by the chart and one by the exports');
    await notes.filter({ hasText: 'Hidden here and in the exports' }).waitFor();
    const exportNote = notes.filter({ hasText: 'Exports leave out' });
    await exportNote.getByRole('button', { name: 'Show all' }).click();
    await eventually(async () => (await notes.count()) === 0, 10000, 'the notes to go');
    assert.equal(await page.getByRole('checkbox', { name, exact: true }).isChecked(), true);
  });

  test('an off switch stands out from its card, and goal badges pass the contrast check', async () => {
    // An off switch's edge stands out from the card by 3:1 at least.
    await open('#/settings/general');
    const off = page.getByRole('switch', { name: 'Start Q9 when I log in' });
    await off.waitFor();
    const [edge, card] = await off.evaluate((el) => [getComputedStyle(el).borderTopColor, getComputedStyle(el.closest('.card')).backgroundColor]);
    assert.ok(contrast(edge, card) >= 3, `${edge} on ${card}`);

    // The goal badges of the previous test pass axe's contrast check in both themes.
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await open(`#/overview?date=${dayText(yesterday)}`);
      await page.getByRole('region', { name: 'Goals' }).getByRole('listitem').first().waitFor();
      assert.deepEqual(await axeViolations(page), [], scheme);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  });

  test('Enter on a bar opens its day and keeps the focus on the chart', async () => {
    await open(`#/overview?range=weekly&date=${dayText(yesterday)}`);
    const chart = page.getByRole('group', { name: 'Activity by category' });
    await chart.getByRole('button').first().focus();
    await page.keyboard.press('Enter');
    await page.waitForURL(/date=/);
    await eventually(async () => page.evaluate(() => !!document.activeElement?.closest('svg[role=group]')), 10000, 'the focus on the new chart');
  });

  test('the window\'s title names the view and its period, and no two regions share a name', async () => {
    await open(`#/apps?range=monthly&date=${dayText(yesterday)}`);
    await page.locator('[data-total]').first().waitFor();
    const month = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'long' }).format(yesterday);
    assert.equal(await page.title(), `By App · ${month} · Q9`);
    const regions = await page.getByRole('region').evaluateAll((els) =>
      els.map((e) => e.getAttribute('aria-label') || document.getElementById(e.getAttribute('aria-labelledby'))?.textContent),
    );
    assert.equal(new Set(regions).size, regions.length, regions.join(' | '));
  });

  test('the arrows stay put while the period\'s heading changes, and a long total keeps to one line', async () => {
    await open(`#/overview?date=${dayText(yesterday)}`);
    // Headings of different widths: a Wednesday in September, a Friday in May.
    const next = page.getByRole('button', { name: 'Next period' });
    const xs = [];
    for (const date of ['2026-09-30', '2026-05-01', '2026-05-06']) {
      await page.goto(`${tracker.origin}/#/overview?date=${date}`);
      await page.locator('[data-total]').first().waitFor();
      xs.push((await next.boundingBox()).x);
    }
    assert.equal(new Set(xs).size, 1, xs.join(' '));

    // A long total stays on one line in the score card of a phone.
    await page.setViewportSize({ width: 390, height: 844 });
    await open(`#/overview?range=yearly&date=${dayText(yesterday)}`);
    const total = page.locator('.score-card [data-total]');
    await total.waitFor();
    const box = await total.boundingBox();
    const line = await total.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.45);
    assert.ok(box.height < line * 1.5, `${box.height} against a line of ${line}`);
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('the added views', () => {
  let session, tracker, page;
  const yesterday = addDays(midnight(new Date()), -1);
  before(async () => {
    session = await signedInSession(['--years', '1', '--seed', '5']);
    ({ tracker, page } = session);
  });
  after(async () => session && (await session.close()));
  const open = async (hash) => {
    await page.goto(`${tracker.origin}/${hash}`);
    await page.locator('[data-total]').first().waitFor();
  };

  test('a year at a glance: every day in a heat map, the average of each weekday, against the year before', async () => {
    await open(`#/overview?range=yearly&date=${dayText(yesterday)}`);
    const heat = page.getByRole('img', { name: /^Every day of the year: \d+ days with activity; the longest was / });
    await heat.waitFor();
    const weekdays = page.getByRole('region', { name: 'Average day by weekday' });
    assert.equal(await weekdays.getByRole('row').count(), 8);
    assert.match(await weekdays.getByRole('row', { name: /Monday/ }).textContent(), /\d+h \d+m|\d+m/);
    await page.getByText(/against the year before/).first().waitFor();
    // A month has the weekday averages but no heat map; a week compares with the week before.
    await open(`#/overview?range=monthly&date=${dayText(yesterday)}`);
    await page.getByRole('region', { name: 'Average day by weekday' }).waitFor();
    assert.equal(await page.getByRole('img', { name: /^Every day of the year/ }).count(), 0);
    await open(`#/overview?range=weekly&date=${dayText(yesterday)}`);
    await page.getByText(/against the week before/).first().waitFor();
  });

  test('long lists show their largest entries first, with a way to see them all', async () => {
    await open(`#/websites?range=yearly&date=${dayText(yesterday)}`);
    const list = page.getByRole('region', { name: 'By Website: list' });
    const more = list.getByRole('button', { name: /^Show all \d+$/ });
    await more.waitFor();
    const all = Number((await more.textContent()).match(/\d+/)[0]);
    assert.ok((await list.getByRole('checkbox').count()) < all);
    await more.click();
    assert.equal(await list.getByRole('checkbox').count(), all);
  });

  test('the new views in both themes at both sizes: screenshots, and nothing serious for axe', async () => {
    const shots = process.env.Q9_SCREENSHOTS;
    if (shots) mkdirSync(shots, { recursive: true });
    const problems = [];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(size);
        for (const [name, hash] of [
          ['year', `#/overview?range=yearly&date=${dayText(yesterday)}`],
          ['month', `#/overview?range=monthly&date=${dayText(yesterday)}`],
          ['apps-week', `#/apps?range=weekly&date=${dayText(yesterday)}`],
        ]) {
          await open(hash);
          if (name === 'apps-week') {
            await page.getByRole('group', { name: 'By App' }).getByRole('button').nth(2).hover();
            await page.getByRole('tooltip').waitFor();
          }
          for (const v of await axeViolations(page)) problems.push(`${name} ${scheme} ${size.width}: ${v}`);
          if (shots) await page.screenshot({ path: join(shots, `views-${name}-${scheme}-${size.width}.png`), fullPage: true });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(problems.length, 0, problems.join('\n'));
  });
});

describe('the week start', () => {
  let session, tracker, page;
  before(async () => {
    session = await signedInSession(['--years', '0.2', '--seed', '3']);
    ({ tracker, page } = session);
  });
  after(async () => session && (await session.close()));

  test('Monday, once chosen, starts the weekly view, weekly goals and the export rows', async () => {
    await page.goto(`${tracker.origin}/#/settings/general`);
    const select = page.getByLabel('Weeks start on');
    await select.waitFor();
    assert.equal(await select.inputValue(), 'sunday');
    const put = page.waitForResponse((r) => r.url().endsWith('/api/settings/week-start'));
    await select.selectOption('monday');
    assert.equal((await put).status(), 204);
    assert.equal((await tracker.get('/api/settings')).body.week_start, 'monday');

    const now = new Date();
    const wed = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 4) % 7) - 7);
    const monday = new Date(wed.getFullYear(), wed.getMonth(), wed.getDate() - 2);
    const asked = page.waitForRequest((r) => r.url().includes('/api/dashboard') && r.url().includes('bucket=dow'));
    await page.goto(`${tracker.origin}/#/overview?range=weekly&date=${dayText(wed)}`);
    const url = new URL((await asked).url());
    assert.equal(Number(url.searchParams.get('from')), unix(monday));
    assert.equal(Number(url.searchParams.get('to')), unix(addDays(monday, 7)));
    const bars = page.getByRole('group', { name: 'Activity by category' }).locator('g.bar');
    await eventually(async () => (await bars.count()) === 7, 30000, 'the week\'s bars');
    assert.match(await bars.first().getAttribute('aria-label'), /^Monday/);
    assert.match(await bars.last().getAttribute('aria-label'), /^Sunday/);

    // A weekly goal is counted from Monday too.
    const r = await fetch(`http://127.0.0.1:${tracker.port}/api/goals`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${tracker.token()}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ kind: 'total', target_key: '', period: 'weekly', direction: 'at_least', seconds: 3600 }),
    });
    assert.equal(r.status, 201);
    const goals = (await tracker.get(`/api/dashboard?tab=overview&bucket=dow&from=${unix(monday)}&to=${unix(addDays(monday, 7))}`)).body.goals;
    const weekly = goals.filter((g) => g.period === 'weekly');
    assert.ok(weekly.length > 0);
    for (const g of weekly) assert.equal(g.period_start, unix(monday));
  });
});

describe('an empty database on a tracker that cannot sample', () => {
  let session, tracker, page;
  before(async () => {
    session = await signedInSession(null, async (tracker) => {
      // Without a display the sampler fails; the health report says so.
      await eventually(async () => (await tracker.get('/api/health')).body.sampling === 'failing', 30000, 'the sampler to fail');
    });
    ({ tracker, page } = session);
  });
  after(async () => session && (await session.close()));

  test('says that nothing is recorded and why, without bare axes or live buttons', async () => {
    await page.goto(`${tracker.origin}/#/overview`);
    await page.getByRole('status').filter({ hasText: 'Tracking is not working.' }).waitFor();
    await page.getByRole('status').filter({ hasText: 'cannot see which application is in front' }).waitFor();
    assert.equal(await page.getByRole('group', { name: 'Activity by category' }).count(), 0);
    for (const name of ['CSV', 'XLSX', 'PDF']) {
      const b = page.getByRole('group', { name: 'Export' }).getByRole('button', { name });
      if ((await b.count()) === 1) assert.equal(await b.isDisabled(), true, name);
    }
    await page.goto(`${tracker.origin}/#/apps`);
    await page.getByRole('status').filter({ hasText: 'cannot see which application is in front' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Hide all' }).count(), 0);
    assert.equal(await page.getByRole('group', { name: 'By App' }).count(), 0);
  });
});
