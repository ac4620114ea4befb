#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a short,
# bounded time from its committed seed corpus. Any crash, leak or sanitizer
# report fails the run. FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${FUZZ_SECONDS:-30}"
dir=build-fuzz
CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_BUILD_FUZZ=ON -DQUORVANE_SANITIZE=address,undefined \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in "$dir"/fuzz/fuzz_*; do
  name="$(basename "$target")"
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work/$name"
  echo "== fuzzing $name for ${seconds}s"
  # New inputs go to the scratch directory; the committed seeds stay as they are.
  # Standard error of the target is closed (-close_fd_mask=2): the loaders under
  # test write a warning line for each bad input; crash reports still appear.
  (cd "$work" && "$root/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 "$work/$name" "$root/$corpus") 2>&1 | tail -n 12
done
echo "== fuzz smoke runs passed"
