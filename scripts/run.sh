#!/usr/bin/env bash
# Installs what tarq needs, builds it and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
if [ -x build/tools/loader/kestrel ]; then
  exec build/tools/loader/kestrel "$@"
fi
echo "run.sh: the library is built; kestrel, the image classifier, is not part of this build yet."
