#!/usr/bin/env bash
# Configures and builds tarq with CMake and Ninja.
# Usage: scripts/build.sh [build-dir [target...]]
#   (default: build, every target; with targets, only those and what they
#   need)
# Environment: BUILD_TYPE = Release (default) | Debug | ASan | TSan
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
targets=()
if [ $# -gt 0 ]; then
  targets=(--target "$@")
fi
build_type=${BUILD_TYPE:-Release}
# No CCACHE_BASEDIR: ccache would hand the compiler relative paths, and
# source paths in messages must read from the repository root.
unset CCACHE_BASEDIR
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
