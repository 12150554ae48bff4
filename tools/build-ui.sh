#!/usr/bin/env bash
# Builds the page: installs the npm packages when the lock file changed, type-checks the page's
# sources, its tests and the Vite configuration, then runs Vite.
# Usage: build-ui.sh <ui folder> <output folder>
set -euo pipefail
ui=$1
out=$2
cd "$ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# Vite only strips the types, so a type error would otherwise reach the program unnoticed.
node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --outDir "$out" --emptyOutDir --logLevel warn
