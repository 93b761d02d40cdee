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
records="$work/engine-records.jsonl"
mkdir -p "$data/bin/cpu" "$data/models"
cp "$build/tests/programs/test-sd-server" "$data/bin/cpu/sd-server"
printf '{"step_delay_ms": 0, "record_file": "%s"}' "$records" >"$data/bin/cpu/test-engine.json"
# Sparse files of the catalog sizes make FLUX.2 [klein] 4B Q4 installed.
truncate -s 2460378560 "$data/models/flux-2-klein-4b-Q4_0.gguf"
truncate -s 2497281312 "$data/models/Qwen3-4B-Q4_K_M.gguf"
truncate -s 336211292 "$data/models/flux2-vae.safetensors"
port=$(free_port)
printf '{"port": %s, "api_key": "%s"}' "$port" "$key" >"$data/config.json"

"$build/image-server" --data-dir "$data" serve --no-browser >"$work/server.log" 2>&1 &
server_pid=$!
# Ready once the model is loaded and warmed up.
for _ in $(seq 600); do
  curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"status":"ready"' && break
  sleep 0.1
done
curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"status":"ready"' \
  || { echo "the server did not become ready:"; cat "$work/server.log"; exit 1; }

"$build/bench/relay/relay-bench" "$port" "$key" "$records" "$count"
echo "the server polls the engine every 0.25 s: goal, 'beyond' under 250 + 50 ms ('own' under 50 ms)"
