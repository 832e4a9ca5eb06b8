#!/usr/bin/env bash
# Builds the browser extension into build/extension/ (an unpacked folder and a zip per browser
# family) and puts the two zips among the page's files (web/dist/app/extension/), which the tracker
# serves. Runs after the page build, which empties web/dist/app when it rebuilds.
#
# The tools that check and test the extension (web-ext, playwright-core) are installed with npm ci
# only when extension/node_modules does not match the committed lockfile; the extension itself
# needs no packages.
set -euo pipefail

cd "$(dirname "$0")/.."

if ! command -v node >/dev/null 2>&1; then
  echo "extension: Node.js is missing; the browser extension is not built (run scripts/deps.sh)" >&2
  exit 1
fi

node extension/build.mjs --out build/extension --serve web/dist/app/extension

cd extension
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.q9-lock
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "extension: npm ci" >&2
  # No install scripts: none of these tools needs one, and none should run on a build machine.
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >"$stamp"
fi
