#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target velkoran-launcher velkoran_resources
exec ./build/velkoran-launcher
