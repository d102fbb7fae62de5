#!/usr/bin/env bash
# Installs every Debian 12 package tarq needs to build, test and run.
# Idempotent; run as root. Refreshes the package lists once per call.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ git python3
  llvm-14 llvm-14-dev clang-14 lld-14 libclang-rt-14-dev
  libprotobuf-dev protobuf-compiler libonnx-dev python3-onnx
  libflatbuffers-dev flatbuffers-compiler
  libgoogle-glog-dev libgflags-dev
  libpng-dev zlib1g-dev
  libzip-dev zipcmp zipmerge ziptool unzip
  libgtest-dev libgmock-dev libbenchmark-dev
  graphviz
  gcc-arm-none-eabi libnewlib-arm-none-eabi qemu-system-arm qemu-user
)

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -E bash "$0" "$@"
  fi
  echo "install-deps.sh: must run as root (or with sudo available)" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A freshly booted machine often runs its own apt jobs: wait for their lock
# (up to 10 minutes) instead of failing at once.
lock_wait=(-o DPkg::Lock::Timeout=600)
apt-get "${lock_wait[@]}" update
apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
