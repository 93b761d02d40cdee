#!/usr/bin/env bash
# The slowest /healthz answer (one client polling every 5 ms over keep-alive) while, in turn, an
# edit of a flat 9000x9000 PNG runs, 16 clients without a key upload 129 MiB forms, a 100 MiB JSON
# job body arrives (without the key, then with it) and 200 slow-header connections are open (with
# a probe on a new connection every 100 ms);
# beside the idle median of the same run and the server's peak memory in each case
# (bench/stall/stall_bench.cpp). A release server on the test engine program with instant steps.
#   bench/stall/run.sh
# Builds the release preset with the benchmarks and the test engine. About two minutes on a build
# that meets the goals; a build that stalls takes as long as its stalls (each load is bounded).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

cmake --preset release -DIMAGE_SERVER_BENCH=ON -DIMAGE_SERVER_TESTS=ON >/dev/null
cmake --build --preset release -j 4 --target image-server stall-bench test-sd-server >/dev/null
build=build/release

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
key=tis-bench-key-0000000000000000000000000000000000000
data="$work/data"
mkdir -p "$data/bin/cpu" "$data/models"
cp "$build/tests/programs/test-sd-server" "$data/bin/cpu/sd-server"
echo '{"step_delay_ms": 0}' >"$data/bin/cpu/test-engine.json"
# Sparse files of the catalog sizes make FLUX.2 [klein] 4B Q4 installed (it can edit).
truncate -s 2460378560 "$data/models/flux-2-klein-4b-Q4_0.gguf"
truncate -s 2497281312 "$data/models/Qwen3-4B-Q4_K_M.gguf"
truncate -s 336211292 "$data/models/flux2-vae.safetensors"
port=$(free_port)
(umask 077 && printf '{"port": %s, "api_key": "%s"}' "$port" "$key" >"$data/config.json")

"$build/image-server" --data-dir "$data" serve --no-browser >"$work/server.log" 2>&1 &
server_pid=$!
# Ready once the model is loaded and warmed up.
for _ in $(seq 600); do
  curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"status":"ready"' && break
  sleep 0.1
done
curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"status":"ready"' \
  || { echo "the server did not become ready:"; cat "$work/server.log"; exit 1; }

"$build/bench/stall/stall-bench" "$port" "$key" "$server_pid"
