#!/usr/bin/env bash
# The model downloader against `curl -o` on the same loopback address: one run each, side by
# side. nginx serves a file of random bytes (2 GiB unless SIZE says otherwise, in head -c's
# units) from a temporary folder on a free port with a configuration of its own.
#   bench/download/run.sh [SIZE]
# Builds the release preset with the benchmarks; installs nginx (Debian package) when missing.
set -euo pipefail

size=${1:-2G}
root=$(cd "$(dirname "$0")/../.." && pwd)

nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
if [ -z "$nginx_bin" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing nginx"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends nginx >/dev/null \
    || { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends nginx >/dev/null; }
  nginx_bin=/usr/sbin/nginx
fi

cmake --preset release -DIMAGE_SERVER_BENCH=ON >/dev/null
cmake --build --preset release -j 4 --target download-bench >/dev/null
driver="$root/build/release/bench/download/download-bench"

work=$(mktemp -d)
stop_nginx() {
  if [ -s "$work/nginx.pid" ]; then
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 100); do [ -e "$work/nginx.pid" ] || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap stop_nginx EXIT
chmod 755 "$work"  # nginx's worker may run as another user
mkdir -p "$work/www/bench/model/resolve/main" "$work/tmp" "$work/curl" "$work/models"

file="$work/www/bench/model/resolve/main/model.bin"
echo "Making a $size test file"
head -c "$size" /dev/urandom >"$file"
sync "$file"  # its write-back must not run into the timed downloads
bytes=$(stat -c %s "$file")
digest=$(sha256sum "$file" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
"$nginx_bin" -e "$work/error.log" -p "$work/" -c "$work/nginx.conf"

base="http://127.0.0.1:$port/"
url="${base}bench/model/resolve/main/model.bin"
for _ in $(seq 100); do
  curl -sf -r 0-0 -o /dev/null "$url" && break
  sleep 0.1
done

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

start=$(now)
curl -sS --fail -o "$work/curl/model.bin" "$url"
curl_s=$(calc "$(now) - $start")
sync "$work/curl/model.bin"
curl_synced_s=$(calc "$(now) - $start")
cmp -s "$file" "$work/curl/model.bin" || { echo "curl's copy differs" >&2; exit 1; }
rm -f "$work/curl/model.bin"

ours=$("$driver" "$base" bench/model model.bin "$bytes" "$digest" "$work/models")
read -r ours_received_s ours_s <<<"$ours"

mib=$(calc "$bytes / 1048576")
row() { printf '%-42s %8.3f %9.1f\n' "$1" "$2" "$(calc "$mib / $2")"; }
printf '%-42s %8s %9s\n' "$bytes bytes from nginx on 127.0.0.1" seconds "MiB/s"
row "ours: last byte written" "$ours_received_s"
row "ours: checked, flushed, under its name" "$ours_s"
row "curl -o" "$curl_s"
row "curl -o, then flushed (sync FILE)" "$curl_synced_s"
printf 'speed, ours / curl -o: %.2f\n' "$(calc "$curl_s / $ours_s")"
printf 'speed, ours to the last byte / curl -o: %.2f\n' "$(calc "$curl_s / $ours_received_s")"
printf 'speed, ours / curl -o then flushed: %.2f (goal: at least 1.0, the like-for-like figure)\n' "$(calc "$curl_synced_s / $ours_s")"
