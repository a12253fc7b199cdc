#!/usr/bin/env bash
# Builds the benchmark in Release mode and runs it. It needs about 2.2 GiB of free space and 310,000 free inodes under
# the temporary folder ($QUILL_BENCH_DIR, else $TMPDIR or /tmp); its data sets are made one after the other, the
# largest being 2,000 files of 1 MiB. It takes about seven minutes with the default 3 rounds per case;
# QUILL_BENCH_ROUNDS sets the rounds (each adds about a minute). The last line before the figures says how long it
# took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILL_BENCH_BUILD_DIR:-$root/build-bench}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quill_cipher_bench
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
exec "$build/bench/quill_cipher_bench"
