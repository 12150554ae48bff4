#!/usr/bin/env bash
# Builds and runs the download benchmark: a client installation against curl --parallel on a
# synthetic mirror served by nginx on 127.0.0.1 over HTTP and HTTPS (a throwaway CA made by openssl).
# Usage: bench/run_download_bench.sh [build folder] [bench options]
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-bench}"
shift || true
for tool in nginx curl openssl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (tools/install-deps.sh installs it)" >&2; exit 1; }
done
cmake -S "$here/.." -B "$build" -DVELKORAN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target download_bench >/dev/null
exec "$build/bench/download_bench" "$@"
