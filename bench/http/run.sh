#!/usr/bin/env bash
# image-server against the floor of its HTTP stack, side by side, with wrk (keep-alive):
# GET /healthz on both, GET /v1/health on the server, the server's idle memory after start-up,
# and GET /v1/health while a job generates on the test engine program.
#   bench/http/run.sh [SECONDS]
# Builds the release preset with the benchmarks and the test engine; installs wrk when missing.
set -euo pipefail
seconds=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

if ! command -v wrk >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing wrk"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends wrk >/dev/null \
    || { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends wrk >/dev/null; }
fi

cmake --preset release -DIMAGE_SERVER_BENCH=ON -DIMAGE_SERVER_TESTS=ON >/dev/null
cmake --build --preset release -j 4 --target image-server http-floor test-sd-server >/dev/null
source bench/test_engine_server.sh
floor_port=$(free_port)
start_server '{"step_delay_ms": 100}' --no-preload
"$build/bench/http/http-floor" "$floor_port" &
bench_pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$server_pid/status)

run() {  # label url [header]
  local out
  if [ -n "${3:-}" ]; then out=$(wrk -t1 -c8 -d"${seconds}s" --latency -H "$3" "$2")
  else out=$(wrk -t1 -c8 -d"${seconds}s" --latency "$2"); fi
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  printf '%-40s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

echo "wrk: 1 thread, 8 connections, ${seconds}s each" >&2
floor=$(run "floor (Beast, same bytes) /healthz" "http://127.0.0.1:$floor_port/healthz")
ours=$(run "image-server /healthz" "http://127.0.0.1:$port/healthz")
run "image-server /v1/health" "http://127.0.0.1:$port/v1/health" "Authorization: Bearer $key" >/dev/null
python3 -c "print(f'/healthz against the floor: {float($ours) / float($floor):.2f}')" >&2
echo "idle RSS of image-server after start-up: $((rss_kb / 1024)) MB" >&2

# A long job on the test engine (100 ms per step), then /v1/health while it generates.
curl -sf -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
  -d '{"prompt": "bench", "steps": 100, "size": "512x512"}' "http://127.0.0.1:$port/v1/jobs" >/dev/null
for _ in $(seq 300); do
  curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"busy":true' && break
  sleep 0.1
done
run "image-server /v1/health while a job runs" "http://127.0.0.1:$port/v1/health" "Authorization: Bearer $key" >/dev/null
