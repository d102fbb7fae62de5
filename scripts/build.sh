#!/usr/bin/env bash
# Configures and builds tarq with CMake and Ninja.
# Usage: scripts/build.sh [build-dir]   (default: build)
# Environment: BUILD_TYPE = Release (default) | Debug | ASan
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
build_type=${BUILD_TYPE:-Release}
# ccache hits across clones in other directories too.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$build_dir" -j "$(nproc)"
