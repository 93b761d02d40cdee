# Sourced by the benchmarks that drive a release image-server on the test engine program, from the
# repository root once image-server and test-sd-server are built in build/release. Gives:
#   build, key, work    the release build, the server's API key, a temporary folder
#   bench_pids          processes that the exit trap stops (the server is added by start_server)
#   free_port           prints a free loopback port
#   start_server SCENARIO [SERVE_OPTION...]
#                       a data folder ($data) with the test engine as the "cpu" build, following
#                       the SCENARIO JSON, and FLUX.2 [klein] 4B Q4 installed (sparse files of the
#                       catalog sizes); `image-server serve --no-browser` on it at $port, its pid
#                       in $server_pid, its output in $work/server.log
#   wait_ready          until the model is loaded and warmed up (at most a minute)
# The exit trap stops what it started and removes $work.
build=build/release
key=tis-bench-key-0000000000000000000000000000000000000
work=$(mktemp -d)
bench_pids=()
bench_cleanup() {
  for pid in "${bench_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_server() {
  local scenario=$1
  shift
  data="$work/data"
  mkdir -p "$data/bin/cpu" "$data/models"
  cp "$build/tests/programs/test-sd-server" "$data/bin/cpu/sd-server"
  printf '%s' "$scenario" >"$data/bin/cpu/test-engine.json"
  truncate -s 2460378560 "$data/models/flux-2-klein-4b-Q4_0.gguf"
  truncate -s 2497281312 "$data/models/Qwen3-4B-Q4_K_M.gguf"
  truncate -s 336211292 "$data/models/flux2-vae.safetensors"
  port=$(free_port)
  # Readable by the owner only, as the server keeps its settings file.
  (umask 077 && printf '{"port": %s, "api_key": "%s"}' "$port" "$key" >"$data/config.json")
  "$build/image-server" --data-dir "$data" serve --no-browser "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  bench_pids+=("$server_pid")
}

wait_ready() {
  for _ in $(seq 600); do
    curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/v1/health" | grep -q '"status":"ready"' && return
    sleep 0.1
  done
  echo "the server did not become ready:"
  cat "$work/server.log"
  exit 1
}
