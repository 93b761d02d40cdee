#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's Chromium for the browser tests of the studio page.
bash scripts/install-deps.sh chromium
# The linter of the API description, the check of the server's answers against it,
# playwright-core (which drives Chromium in the browser tests) and the official OpenAI client, all
# used by the tests.
bash scripts/npm-install.sh tools/api-lint
bash scripts/npm-install.sh tools/api-check
bash scripts/npm-install.sh tools/studio-test
bash scripts/npm-install.sh tools/openai-client
# The include rule between the source folders (README, Layout).
bash scripts/check-includes.sh
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset asan -j "$(nproc)"

# Fuzzing: each target runs for a bounded time from the seeds kept in the repository (copied, so
# that what the run finds does not change the tree); a crash fails the run.
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
for target in build/fuzz/tests/fuzz/fuzz_*; do
  name="$(basename "$target")"
  corpus="$(mktemp -d)"
  cp -r "tests/fuzz/seeds/${name#fuzz_}/." "$corpus/"
  echo "Fuzzing ${name} for ${FUZZ_SECONDS} s"
  "$target" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -close_fd_mask=3 \
    -artifact_prefix="build/fuzz/${name}-" "$corpus"
  rm -rf "$corpus"
done
