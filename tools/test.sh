#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs every test: the unit tests, the
# page's own tests and the end-to-end tests of the real program under Xvfb and WebDriver.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 900
