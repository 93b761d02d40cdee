#!/usr/bin/env bash
# The time a synchronous generation spends in image-server beyond the engine's own job time: a
# release server on the test engine program with instant steps, COUNT generations (200 unless
# given) in base64 and in URL form, split with the engine's record of when it received each job,
# ended it and answered the poll that found it done (bench/relay/relay_bench.cpp).
#   bench/relay/run.sh [COUNT]
# Builds the release preset with the benchmarks and the test engine.
set -euo pipefail
count=${1:-200}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

cmake --preset release -DIMAGE_SERVER_BENCH=ON -DIMAGE_SERVER_TESTS=ON >/dev/null
cmake --build --preset release -j 4 --target image-server relay-bench test-sd-server >/dev/null
source bench/test_engine_server.sh
records="$work/engine-records.jsonl"
start_server "{\"step_delay_ms\": 0, \"record_file\": \"$records\"}"
wait_ready

"$build/bench/relay/relay-bench" "$port" "$key" "$records" "$count"
echo "the server polls the engine every 0.25 s: goal, 'beyond' under 250 + 50 ms ('own' under 50 ms)"
