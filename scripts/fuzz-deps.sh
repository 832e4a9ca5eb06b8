#!/usr/bin/env bash
# The fuzz build's own packages: clang 19 with its libFuzzer and sanitizer runtimes (clang 14 cannot
# compile this tree: it lacks std::expected over GCC 12's library). Only `make fuzz` needs them.
set -euo pipefail
exec bash "$(dirname "$0")/deps.sh" clang-19 libclang-rt-19-dev
