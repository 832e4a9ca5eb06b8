#!/usr/bin/env bash
# Builds the dashboard page (web/) into web/dist/app, which the executable embeds.
#
# npm ci runs only when node_modules does not match the committed lockfile, and the page is rebuilt
# only when one of its sources is newer than the last build, so a `make` without network works
# after the first one.
set -euo pipefail

cd "$(dirname "$0")/../web"

if ! command -v npm >/dev/null 2>&1; then
  echo "web: npm is missing; the dashboard is not built (run scripts/deps.sh)" >&2
  exit 1
fi

major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$major" -lt 20 ]; then
  echo "web: Node.js 20 or newer is needed to build the dashboard (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.q9-lock
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "web: npm ci" >&2
  # Scripts stay off: nothing here needs an install script (esbuild ships its binary as a
  # platform package), and none should run on a build machine.
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  echo "$lock_sum" >"$stamp"
fi

built=dist/.q9-built
if [ -f "$built" ] && [ -f dist/app/index.html ] && [ -z "$(find index.html vite.config.ts tsconfig.json package-lock.json src public \
      -newer "$built" -print -quit)" ]; then
  exit 0
fi
echo "web: building the dashboard" >&2
rm -f "$built"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn
touch "$built"
