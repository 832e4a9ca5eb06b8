#!/usr/bin/env node
// Builds the browser extension: an unpacked folder and a zip for Chromium-family browsers, and the
// same pair for Firefox. Plain Node, no packages, so `make` builds it without a network.
//
//   node extension/build.mjs --out DIR [--serve DIR] [--ports A,B,C]
//
// --serve copies the two zips into the page's files (the tracker serves them from /extension/).
// --ports is for tests only: it points a private build at other ports than the tracker's
// 3737-3739, so a test never needs those. The zips are byte-for-byte the same for the same
// sources, so an unchanged extension never makes the tracker rebuild.
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateRawSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const DEFAULT_PORTS = [3737, 3738, 3739];

function parseArgs(argv) {
  const args = { out: null, serve: null, ports: DEFAULT_PORTS };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--out') args.out = resolve(value());
    else if (a === '--serve') args.serve = resolve(value());
    else if (a === '--ports') {
      args.ports = value()
        .split(',')
        .map((p) => Number(p));
      if (args.ports.length === 0 || args.ports.some((p) => !Number.isInteger(p) || p < 1 || p > 65535)) {
        throw new Error('--ports takes a comma-separated list of ports');
      }
    } else throw new Error(`unknown argument ${a}`);
  }
  if (!args.out) throw new Error('--out DIR is required');
  return args;
}

// The release's version, from the project's own version line.
function projectVersion() {
  const cmake = readFileSync(join(here, '..', 'CMakeLists.txt'), 'utf8');
  const m = cmake.match(/project\(q9 VERSION (\d+\.\d+\.\d+)/);
  if (!m) throw new Error('no project version in CMakeLists.txt');
  return m[1];
}

const DESCRIPTION =
  'Tells the Q9 time tracker on this computer which website you are on: host and path only, never the query or the page.';

function manifest(family, version) {
  const common = {
    manifest_version: 3,
    name: 'Q9 — Small Hours Ledger',
    short_name: 'Q9',
    version,
    description: DESCRIPTION,
    icons: { 16: 'icons/q9-16.png', 32: 'icons/q9-32.png', 48: 'icons/q9-48.png', 128: 'icons/q9-128.png' },
    permissions: ['tabs', 'alarms', 'storage'],
    host_permissions: ['http://127.0.0.1/*'],
    incognito: 'not_allowed',
  };
  if (family === 'chromium') {
    return { ...common, background: { service_worker: 'background.js' }, minimum_chrome_version: '116' };
  }
  return {
    ...common,
    background: { scripts: ['background.js'] },
    browser_specific_settings: {
      gecko: {
        id: 'browser-extension@q9.local',
        strict_min_version: '140.0',
        // Only the tracker on this computer ever receives anything.
        data_collection_permissions: { required: ['none'] },
      },
      gecko_android: { strict_min_version: '142.0' },
    },
  };
}

function backgroundScript(family, ports) {
  const src = (name) => readFileSync(join(here, 'src', name), 'utf8');
  return [
    `'use strict';`,
    `const PORTS = ${JSON.stringify(ports)};`,
    `const BROWSER_FAMILY = ${JSON.stringify(family)};`,
    src('report.js'),
    src('background.js'),
  ].join('\n');
}

// The files of one browser's build, as name → bytes, in a fixed order.
function files(family, ports, version) {
  const out = new Map();
  out.set('manifest.json', Buffer.from(JSON.stringify(manifest(family, version), null, 2) + '\n'));
  out.set('background.js', Buffer.from(backgroundScript(family, ports)));
  for (const icon of readdirSync(join(here, 'icons')).sort()) {
    out.set(`icons/${icon}`, readFileSync(join(here, 'icons', icon)));
  }
  return out;
}

// ---- A small deterministic ZIP writer (deflate, fixed 1980-01-01 times) ----------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function zip(entries) {
  const DOS_TIME = 0;
  const DOS_DATE = (0 << 9) | (1 << 5) | 1; // 1980-01-01
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const packed = deflateRawSync(data, { level: 9 });
    const stored = packed.length >= data.length;
    const body = stored ? data : packed;
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt16LE(stored ? 0 : 8, 8);
    local.writeUInt16LE(DOS_TIME, 10);
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    locals.push(local, nameBytes, body);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made on Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(stored ? 0 : 8, 10);
    central.writeUInt16LE(DOS_TIME, 12);
    central.writeUInt16LE(DOS_DATE, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((0o100644 << 16) >>> 0), 38); // a regular file, rw-r--r--
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + body.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.size, 8);
  end.writeUInt16LE(entries.size, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// Writes a file only when its bytes differ, so its time stamp says when it last changed.
function writeIfChanged(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  if (existsSync(path) && readFileSync(path).equals(bytes)) return;
  writeFileSync(path, bytes);
}

function writeFolder(dir, entries) {
  if (existsSync(dir)) {
    // Leftovers of an older build must not stay in the folder a browser loads.
    const wanted = new Set([...entries.keys()].map((n) => join(dir, n)));
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        const p = join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (!wanted.has(p)) rmSync(p);
      }
    };
    walk(dir);
  }
  for (const [name, bytes] of entries) writeIfChanged(join(dir, name), bytes);
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const version = projectVersion();
  for (const family of ['chromium', 'firefox']) {
    const entries = files(family, args.ports, version);
    writeFolder(join(args.out, family), entries);
    const archive = zip(entries);
    writeIfChanged(join(args.out, `q9-${family}.zip`), archive);
    if (args.serve) writeIfChanged(join(args.serve, `q9-${family}.zip`), archive);
  }
}

try {
  main();
} catch (e) {
  console.error(`extension: ${e.message}`);
  process.exit(1);
}
