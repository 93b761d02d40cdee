#!/usr/bin/env bash
# The slowest /healthz answer (one client polling every 5 ms over keep-alive) while, in turn, an
# edit of a flat 9000x9000 PNG runs, 16 clients without a key upload 129 MiB forms, a 100 MiB JSON
# job body arrives (without the key, then with it), keyed JSON bodies of the costliest shapes at the
# largest size the key admits arrive, keyed bodies whose one long text fills a declared field
# arrive, keyed job bodies of four long image texts that fail arrive (one, then ten in a row), 200
# slow-header connections are open (with a probe on a new connection every 100 ms), 1,500
# clients without a key send bodies of just under 1 MiB and keyed edit forms arrive (four and
# five image parts of 25 MiB, one 126 MiB part of lines that begin like the boundary);
# beside the idle median of the same run, the server's peak memory in each case and its memory
# 10 s after the JSON cases and the crowd (bench/stall/stall_bench.cpp); last, the server's memory
# before, at the peak of and 30 s after five large edits in a row and twenty at once. A release
# server on the test engine program with instant steps.
#   bench/stall/run.sh [NAME...]     (only the cases whose names begin with a NAME, after idle)
# Builds the release preset with the benchmarks and the test engine. About seven minutes on a build
# that meets the goals; a build that stalls takes as long as its stalls (each load is bounded).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

cmake --preset release -DIMAGE_SERVER_BENCH=ON -DIMAGE_SERVER_TESTS=ON >/dev/null
cmake --build --preset release -j 4 --target image-server stall-bench test-sd-server >/dev/null
source bench/test_engine_server.sh
start_server '{"step_delay_ms": 0}'
wait_ready

"$build/bench/stall/stall-bench" "$port" "$key" "$server_pid" "$@"
