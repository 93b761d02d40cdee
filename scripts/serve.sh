#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it. Arguments are passed to
# `image-server serve` (for example --data-dir DIR, --port N, --no-browser).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
exec build/release/image-server "$@"
