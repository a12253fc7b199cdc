#!/usr/bin/env bash
# Builds the benchmark in Release mode and runs it. It needs about 1.2 GiB of free space under the temporary folder
# ($QUILL_BENCH_DIR, else $TMPDIR or /tmp) and takes a minute or two. QUILL_BENCH_ROUNDS sets the rounds per case
# (11, after one round that is not counted).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILL_BENCH_BUILD_DIR:-$root/build-bench}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quill_cipher_bench
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
exec "$build/bench/quill_cipher_bench"
