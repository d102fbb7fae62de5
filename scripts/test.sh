#!/usr/bin/env bash
# Installs what tarq needs, builds it and runs every test.
# Usage: scripts/test.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
bash scripts/install-deps.sh
bash scripts/build.sh "$build_dir"
python3 scripts/check-build-order.py "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
