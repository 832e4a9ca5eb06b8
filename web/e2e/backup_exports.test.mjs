// Settings → Backup and the exports of a view, in a real browser against the real tracker: a
// protected backup downloaded and restored through its dry run, the password checks made before
// any request, upload progress, and the CSV, spreadsheet and PDF files read by programs outside
// the page (Python's csv module, openpyxl, poppler's pdftotext).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { axeViolations, closeBrowser, eventually, freePort, launchBrowser, Sandbox, Tracker } from './harness.mjs';

const shots = process.env.Q9_SCREENSHOTS;
// Debian's interpreter, which has openpyxl; a python3 earlier in PATH may not.
const PYTHON = '/usr/bin/python3';

const pad = (n) => String(n).padStart(2, '0');
const dayText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const unix = (d) => Math.floor(d.getTime() / 1000);

// Names in three scripts, so the PDF has to carry the Japanese, Korean and Chinese fonts.
const JAPANESE = '電卓テスト';
let japaneseHour; // the start of the hour the Japanese name's time is in, Unix seconds
const KOREAN = '메모장시험';
const CHINESE = '记事本测试';
const HIDDEN = 'Hidden Probe';
const PROBE = 'Restore Probe';

function python(script, ...args) {
  const r = spawnSync(PYTHON, ['-c', script, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`python failed: ${r.stderr}`);
  return r.stdout;
}

describe('backup and exports', () => {
  let sandbox, tracker, browser, page, day, dayStart, files;

  before(async () => {
    sandbox = new Sandbox();
    files = join(sandbox.root, 'files');
    mkdirSync(files);
    sandbox.generate(['--years', '1', '--seed', '11']);
    // Yesterday is complete, so its totals stay put while the test runs.
    const now = new Date();
    day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    dayStart = unix(day);
    // Each name goes into an hour of that day with room for it: a restore, like the tracker, never
    // lets an hour hold more than 3600 seconds.
    const used = sandbox.sql(`SELECT hour_start, SUM(seconds) FROM hourly WHERE hour_start >= ${dayStart} AND hour_start < ${dayStart + 86400} GROUP BY hour_start;`);
    const room = new Map(Array.from({ length: 24 }, (_, h) => [dayStart + h * 3600, 3600]));
    for (const line of used.split('\n').filter(Boolean)) {
      const [h, secs] = line.split('|').map(Number);
      room.set(h, 3600 - secs);
    }
    const place = (secs) => {
      const [h] = [...room].find(([, free]) => free >= secs) ?? [];
      assert.ok(h !== undefined, 'the generated day has an hour with room');
      room.set(h, room.get(h) - secs);
      return h;
    };
    const rows = [
      [JAPANESE, 'productive', 2400],
      [KOREAN, 'neutral', 1200],
      [CHINESE, 'distracting', 900],
      [HIDDEN, 'neutral', 600],
      [PROBE, 'personal', 1800],
    ].map(([name, cat, secs]) => [name, cat, place(secs), secs]);
    japaneseHour = rows[0][2];
    sandbox.sql(
      rows
        .map(
          ([name, cat, hour, secs]) =>
            `INSERT INTO apps(name, category, created_at) VALUES ('${name}', '${cat}', ${dayStart});
             INSERT INTO hourly(hour_start, app_id, seconds) SELECT ${hour}, id, ${secs} FROM apps WHERE name = '${name}';`,
        )
        .join('\n'),
    );
    tracker = new Tracker(sandbox, await freePort());
    await tracker.start();
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(tracker.signInLink());
    await page.waitForURL(/localhost:\d+\/(#.*)?$/);
    await page.evaluate(() => localStorage.setItem('q9.onboarding.seen', '1'));
  });

  after(async () => {
    if (browser) await closeBrowser(browser);
    if (tracker) await tracker.stop();
    if (sandbox) sandbox.cleanup();
  });

  // A fresh load each time: going to the address already shown would keep the page's state.
  const open = async (hash) => {
    await page.goto('about:blank');
    await page.goto(`${tracker.origin}/${hash}`);
    await page.getByRole('navigation', { name: 'Sections' }).waitFor();
  };
  const dayQuery = () => `bucket=hour&from=${dayStart}&to=${dayStart + 86400}`;
  const appSeconds = async (name) => {
    const d = (await tracker.get(`/api/dashboard?tab=apps&${dayQuery()}`)).body;
    return d.summary.find((s) => s.app === name)?.seconds ?? 0;
  };
  const download = async (click) => {
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), click()]);
    const path = join(files, dl.suggestedFilename());
    await dl.saveAs(path);
    return { name: dl.suggestedFilename(), path };
  };

  test('a backup password is checked before anything is sent', async () => {
    await open('#/settings/backup');
    const sent = [];
    const listen = (r) => r.url().includes('/api/backup') && sent.push(r.url());
    page.on('request', listen);
    try {
      await page.getByRole('button', { name: 'Download backup…' }).click();
      await page.getByRole('radio', { name: 'Yes, protect it with a password' }).check();
      await page.getByLabel('Password', { exact: true }).fill('1234567');
      await page.getByLabel('Repeat password').fill('1234567');
      await page.getByRole('button', { name: 'Download', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'Use a password of at least 8 characters.' }).waitFor();
      // Eight characters that differ from their repetition are refused too.
      await page.getByLabel('Password', { exact: true }).fill('12345678');
      await page.getByLabel('Repeat password').fill('12345679');
      await page.getByRole('button', { name: 'Download', exact: true }).click();
      await page.getByRole('alert').filter({ hasText: 'The two passwords don’t match.' }).waitFor();
      assert.deepEqual(sent, []);
    } finally {
      page.off('request', listen);
    }
  });

  test('a protected backup is downloaded, then restored through its dry run with the password', async () => {
    const password = 'correct horse 馬';
    await open('#/settings/backup');
    await page.getByRole('button', { name: 'Download backup…' }).click();
    await page.getByRole('radio', { name: 'Yes, protect it with a password' }).check();
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByLabel('Repeat password').fill(password);
    if (shots) {
      mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: join(shots, 'settings-backup-password.png'), fullPage: true });
    }
    const backup = await download(() => page.getByRole('button', { name: 'Download', exact: true }).click());
    assert.match(backup.name, /^q9-backup-\d{8}-\d{6}-protected\.zip$/);
    await page.getByRole('status').filter({ hasText: `Backup saved as ${backup.name}.` }).waitFor();
    // Read from outside: one entry, encrypted, that Python's reader cannot open without the key.
    const info = JSON.parse(
      python(
        `import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.infolist()
try:
    z.read(i[0]); opened = True
except Exception:
    opened = False
print(json.dumps({"names": [x.filename for x in i], "encrypted": bool(i[0].flag_bits & 1), "opened": opened}))`,
        backup.path,
      ),
    );
    assert.deepEqual(info, { names: ['q9-backup.json'], encrypted: true, opened: false });

    // The record loses an application with its time; the backup brings both back.
    assert.equal(await appSeconds(PROBE), 1800);
    const deleted = await page.evaluate(
      async (name) => (await fetch('/api/apps/' + encodeURIComponent(name), { method: 'DELETE' })).status,
      PROBE,
    );
    assert.ok(deleted >= 200 && deleted < 300, `DELETE answered ${deleted}`);
    assert.equal(await appSeconds(PROBE), 0);

    const restores = [];
    const listen = (r) => r.url().includes('/api/restore') && restores.push(r.method());
    page.on('request', listen);
    try {
      await page.getByLabel('Choose a backup file').setInputFiles(backup.path);
      // Without a password the tracker asks for one.
      await page.getByText('This backup is protected. Type its password to open it.').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Open backup' }).isDisabled(), true);
      await page.getByLabel('Backup password').fill('wrong password');
      await page.getByRole('button', { name: 'Open backup' }).click();
      await page.getByRole('alert').filter({ hasText: 'That password is not right. Try again.' }).waitFor();
      await page.getByLabel('Backup password').fill(password);
      await page.getByRole('button', { name: 'Open backup' }).click();
      const summary = page.getByText(/^This backup holds about [\d.,]+ h of activity, from .+ to .+, with \d+ apps and \d+ websites\.$/);
      await summary.waitFor();
      if (shots) await page.screenshot({ path: join(shots, 'settings-backup-summary.png'), fullPage: true });
      assert.deepEqual(await axeViolations(page), []);
      assert.equal(await appSeconds(PROBE), 0, 'a dry run writes nothing');
      // Asked without a password, with the wrong one, with the right one; nothing imported yet.
      assert.equal(restores.length, 3);
      await page.getByRole('button', { name: 'Import', exact: true }).click();
      await page.getByText('Import complete').waitFor();
      assert.equal(restores.length, 4);
    } finally {
      page.off('request', listen);
    }
    assert.equal(await appSeconds(PROBE), 1800);

    // The same backup once more adds nothing, and says so.
    await page.getByLabel('Choose a backup file').setInputFiles(backup.path);
    await page.getByLabel('Backup password').fill(password);
    await page.getByRole('button', { name: 'Open backup' }).click();
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.getByText('Nothing imported').waitFor();
  });

  test('a file that is not a backup is refused in plain words, with progress while it uploads', async () => {
    await open('#/settings/backup');
    const big = join(files, 'not-a-backup.zip');
    writeFileSync(big, randomBytes(6 * 1024 * 1024));
    // Uploads are slowed to 2 MiB/s so the progress is there to be seen.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * 1024 * 1024 });
    try {
      await page.getByLabel('Choose a backup file').setInputFiles(big);
      const bar = page.getByRole('progressbar', { name: 'Uploading the backup' });
      await bar.waitFor();
      await eventually(async () => Number((await bar.getAttribute('value')) ?? 0) > 0, 60000, 'upload progress');
      if (shots) await page.screenshot({ path: join(shots, 'settings-backup-upload.png'), fullPage: true });
      await page
        .getByRole('alert')
        .filter({ hasText: "The selected file isn't a valid Q9 backup. Choose a zip made with Download backup." })
        .waitFor({ timeout: 120000 });
    } finally {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    }
    // A backup from a newer build is named as such.
    const newer = join(files, 'newer.zip');
    python(
      `import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("q9-backup.json", json.dumps({"schema_version": 2, "apps": []}))`,
      newer,
    );
    await page.getByLabel('Choose a backup file').setInputFiles(newer);
    await page.getByRole('alert').filter({ hasText: 'This backup was made by a newer version of Q9. Update Q9 to import it.' }).waitFor();
  });

  test('the three exports of a view open in readers outside the page, without hidden series', async () => {
    await open(`#/apps?date=${dayText(day)}`);
    await page.getByRole('checkbox', { name: JAPANESE, exact: true }).waitFor();
    // A long list shows its largest entries first; the rest are a click away.
    const more = page.getByRole('button', { name: /^Show all \d+$/ });
    if ((await more.count()) > 0) await more.click();
    await page.getByRole('checkbox', { name: HIDDEN, exact: true }).uncheck();

    const exportGroup = page.getByRole('group', { name: 'Export' });
    const csv = await download(() => exportGroup.getByRole('button', { name: 'CSV' }).click());
    const xlsx = await download(() => exportGroup.getByRole('button', { name: 'XLSX' }).click());
    const pdf = await download(() => exportGroup.getByRole('button', { name: 'PDF' }).click());
    assert.match(csv.name, new RegExp(`^q9-apps-daily-${dayText(day)}\\.csv$`));
    assert.match(xlsx.name, /\.xlsx$/);
    assert.match(pdf.name, /\.pdf$/);

    const want = (await tracker.get(`/api/dashboard?tab=apps&${dayQuery()}`)).body.summary.filter((s) => s.app !== HIDDEN);

    const rows = JSON.parse(
      python(
        `import csv, json, sys
with open(sys.argv[1], encoding="utf-8-sig", newline="") as f:
    print(json.dumps(list(csv.reader(f))))`,
        csv.path,
      ),
    );
    assert.deepEqual(rows[0], ['Application', 'Name', 'Category', 'Tag', 'Seconds', 'Time']);
    const csvSeconds = Object.fromEntries(rows.slice(1).map((r) => [r[1], Number(r[4])]));
    assert.deepEqual(csvSeconds, Object.fromEntries(want.map((s) => [s.app, s.seconds])));
    assert.equal(csvSeconds[JAPANESE], 2400);
    assert.equal(HIDDEN in csvSeconds, false);

    const book = JSON.parse(
      python(
        `import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
out = {"sheets": wb.sheetnames}
out["apps"] = [list(r) for r in wb["App totals"].iter_rows(values_only=True)]
out["dimension"] = [list(r) for r in wb["By dimension"].iter_rows(values_only=True)]
out["formats"] = [r[0].number_format for r in wb["By dimension"].iter_rows(min_row=2)]
out["dated"] = [r[0].is_date for r in wb["By dimension"].iter_rows(min_row=2)]
out["categoryPeriods"] = [r[0] for r in wb["By category"].iter_rows(min_row=2, values_only=True)]
# Dates come back as datetimes; they travel as ISO text.
print(json.dumps(out, ensure_ascii=False, default=lambda v: v.isoformat()))`,
        xlsx.path,
      ),
    );
    assert.deepEqual(book.sheets, ['By dimension', 'By category', 'Tag totals', 'App totals', 'Site totals']);
    const sheetSeconds = Object.fromEntries(book.apps.slice(1).map((r) => [r[1], r[4]]));
    assert.deepEqual(sheetSeconds, csvSeconds);
    assert.ok(book.dimension.some((r) => r[1] === JAPANESE && r[2] === 2400), 'the Japanese name by hour');
    // Periods are dates a spreadsheet sorts and charts, with the year and the hour, not words.
    const hourOf = (unixSeconds) => {
      const d = new Date(unixSeconds * 1000);
      return `${dayText(d)}T${pad(d.getHours())}:00:00`;
    };
    assert.deepEqual(
      book.dimension.filter((r) => r[1] === JAPANESE).map((r) => r[0]),
      [hourOf(japaneseHour)],
    );
    assert.ok(book.dated.length > 0 && book.dated.every(Boolean), 'every period is a date cell');
    assert.ok(book.formats.every((f) => f === 'yyyy-mm-dd hh:mm'), `hour format: ${book.formats}`);
    assert.ok(book.categoryPeriods.length > 0);
    assert.ok(book.categoryPeriods.every((p) => p.startsWith(`${dayText(day)}T`)), `category periods: ${book.categoryPeriods}`);
    assert.deepEqual(book.categoryPeriods, [...book.categoryPeriods].sort(), 'in time order');
    assert.ok(!book.dimension.some((r) => r[1] === HIDDEN), 'no hidden series by hour');

    if (shots) {
      mkdirSync(shots, { recursive: true });
      copyFileSync(pdf.path, join(shots, 'export.pdf'));
    }
    const text = spawnSync('pdftotext', ['-enc', 'UTF-8', pdf.path, '-'], { encoding: 'utf8' });
    assert.equal(text.status, 0, text.stderr);
    for (const name of [JAPANESE, KOREAN, CHINESE, 'Q9 — By App', 'Page 1 of']) assert.ok(text.stdout.includes(name), `the PDF's text holds ${name}`);
    assert.equal(text.stdout.includes(HIDDEN), false);
    // The text layer can read right while glyphs are missing (a broken font subset does that), so
    // on the rendered first page most pixel columns of each name's box must hold ink: whole
    // words cover about 80 %, a word with every other glyph missing under 50 %.
    const ink = JSON.parse(
      python(
        `import json, re, subprocess, sys
pdf, words = sys.argv[1], sys.argv[2:]
# Which page a name lands on depends on the day's data, so each name is looked for on every page
# and checked on the page that holds it.
html = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, text=True, check=True).stdout
boxes = {}
for number, body in enumerate(html.split("<page ")[1:], start=1):
    for m in re.finditer(r'<word xMin="([\\d.]+)" yMin="([\\d.]+)" xMax="([\\d.]+)" yMax="([\\d.]+)">([^<]*)</word>', body):
        boxes.setdefault(m.group(5), (number, [float(v) for v in m.groups()[:4]]))
pages = {}
def render(number):
    if number not in pages:
        pgm = subprocess.run(["pdftoppm", "-f", str(number), "-l", str(number), "-r", "144", "-gray", pdf], capture_output=True, check=True).stdout
        parts = pgm.split(maxsplit=4)
        pages[number] = (int(parts[1]), parts[4])
    return pages[number]
out = {}
for w in words:
    if w not in boxes:
        out[w] = 0
        continue
    number, box = boxes[w]
    width, pixels = render(number)
    x0, y0, x1, y1 = (int(v * 2) for v in box)
    cols = [any(pixels[y * width + x] < 128 for y in range(y0, y1)) for x in range(x0, x1)]
    out[w] = sum(cols) / max(1, len(cols))
print(json.dumps(out, ensure_ascii=False))`,
        pdf.path,
        'Q9',
        JAPANESE,
        KOREAN,
        CHINESE,
      ),
    );
    for (const [word, share] of Object.entries(ink)) assert.ok(share > 0.65, `${word} is drawn (ink in ${share} of its columns)`);
    const fonts = spawnSync('pdffonts', [pdf.path], { encoding: 'utf8' });
    assert.equal(fonts.status, 0, fonts.stderr);
    assert.match(fonts.stdout, /NotoSansJP/);
    assert.match(fonts.stdout, /NotoSansKR/);
    // Every font is embedded, and only with the glyphs used: the whole Japanese font alone is
    // over 5 MB.
    for (const line of fonts.stdout.split('\n').slice(2).filter(Boolean)) assert.match(line, /\sCID TrueType\s+Identity-H\s+yes\s/, line);
    assert.ok(readFileSync(pdf.path).length < 1_000_000, 'subset fonts keep the PDF small');
  });

  test('a PDF made in Japanese prints its headings in Japanese', async () => {
    const setLanguage = (language) =>
      page.evaluate(
        async (l) => (await fetch('/api/settings/language', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ language: l }) })).status,
        language,
      );
    await open(`#/apps?date=${dayText(day)}`);
    assert.equal(await setLanguage('ja'), 204);
    try {
      await page.goto('about:blank');
      await page.goto(`${tracker.origin}/#/apps?date=${dayText(day)}`);
      const group = page.getByRole('group', { name: 'エクスポート' });
      await group.waitFor();
      const pdf = await download(() => group.getByRole('button', { name: 'PDF' }).click());
      const text = spawnSync('pdftotext', ['-enc', 'UTF-8', pdf.path, '-'], { encoding: 'utf8' });
      assert.equal(text.status, 0, text.stderr);
      for (const s of ['アプリケーション', 'カテゴリ', '1 / ', JAPANESE]) assert.ok(text.stdout.includes(s), `the PDF's text holds ${s}`);
    } finally {
      await setLanguage('');
    }
  });

  test('the backup section and the export buttons in both themes and sizes: no serious accessibility findings', async () => {
    const problems = [];
    if (shots) mkdirSync(shots, { recursive: true });
    for (const theme of ['light', 'dark']) {
      for (const [size, viewport] of [
        ['wide', { width: 1280, height: 800 }],
        ['narrow', { width: 390, height: 844 }],
      ]) {
        await page.setViewportSize(viewport);
        await page.evaluate((th) => localStorage.setItem('q9.theme', th), theme);
        await open('#/settings/backup');
        await page.getByRole('button', { name: 'Download backup…' }).click();
        await page.getByRole('radio', { name: 'Yes, protect it with a password' }).check();
        await page.getByLabel('Password', { exact: true }).fill('short');
        await page.getByLabel('Repeat password').fill('short');
        await page.getByRole('button', { name: 'Download', exact: true }).click();
        await page.getByRole('alert').waitFor();
        for (const v of await axeViolations(page)) problems.push(`backup ${theme} ${size}: ${v}`);
        if (shots) await page.screenshot({ path: join(shots, `settings-backup-${theme}-${size}.png`), fullPage: true });
        await open(`#/apps?date=${dayText(day)}`);
        await page.getByRole('group', { name: 'Export' }).waitFor();
        for (const v of await axeViolations(page)) problems.push(`apps ${theme} ${size}: ${v}`);
        if (shots) await page.screenshot({ path: join(shots, `export-bar-${theme}-${size}.png`) });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => localStorage.removeItem('q9.theme'));
    assert.equal(problems.length, 0, problems.join('\n'));
  });
});
