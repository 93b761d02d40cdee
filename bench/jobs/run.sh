#!/usr/bin/env bash
# The job manager's own cost per job and the event loop's longest stall, on the test engine
# program with instant steps (bench/jobs/jobs_bench.cpp).
#   bench/jobs/run.sh [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset release -DIMAGE_SERVER_BENCH=ON -DIMAGE_SERVER_TESTS=ON >/dev/null
cmake --build --preset release -j 4 --target jobs-bench test-sd-server >/dev/null
build/release/bench/jobs/jobs-bench build/release/tests/programs/test-sd-server "${1:-200}"
