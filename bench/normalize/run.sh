#!/usr/bin/env bash
# normalize_image on three large uploads: a PNG of random pixels near the 25 MiB limit, a
# 6000x4000 JPEG and a 12000x12000 PNG (144 million pixels, under the pixel limit). Each run is a
# process of its own; the table shows the median time of RUNS runs (3 unless given) and the
# highest peak of resident memory (VmHWM) of the process, and how much of it came after the
# upload was read.
#   bench/normalize/run.sh [RUNS]
# Builds the release preset with the benchmarks.
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset release -DIMAGE_SERVER_BENCH=ON >/dev/null
cmake --build --preset release -j 4 --target normalize-bench >/dev/null
driver="$root/build/release/bench/normalize/normalize-bench"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" make "$work"
echo

printf '%-24s %10s %10s %14s %14s %11s\n' upload "median s" "best s" "peak MiB" "added MiB" result
for file in noise-24mb.png photo-6000x4000.jpg large-12000x12000.png; do
  times=() peak=0 added=0 result=
  for _ in $(seq "$runs"); do
    line=$("$driver" run "$work/$file")
    read -r seconds before after result <<<"$line"
    times+=("$seconds")
    peak=$(awk -v a="$peak" -v b="$after" 'BEGIN { print (b > a ? b : a) }')
    added=$(awk -v a="$added" -v b="$after" -v c="$before" 'BEGIN { d = b - c; print (d > a ? d : a) }')
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  median=$(sed -n "$(((runs + 1) / 2))p" <<<"$sorted")
  best=$(head -n1 <<<"$sorted")
  printf '%-24s %10.3f %10.3f %14.1f %14.1f %11s\n' "$file" "$median" "$best" "$peak" "$added" "$result"
done
echo "goal: peak under 300 MiB for the largest"
