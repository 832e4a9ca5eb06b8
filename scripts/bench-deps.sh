#!/usr/bin/env bash
# The benchmarks' own packages: the references they measure against (nginx, the sqlite3 shell),
# the load and timing tools (wrk, hyperfine), the desktop they sample (Xvfb, openbox, xdotool,
# x11-apps for windows to switch between) and valgrind for profiles. Only `make bench` needs them.
set -euo pipefail
exec bash "$(dirname "$0")/deps.sh" nginx-light wrk hyperfine sqlite3 valgrind \
  xvfb openbox xdotool x11-apps libx11-dev libxss-dev libsqlite3-dev python3
