#!/usr/bin/env bash
# Builds the benchmark as the program ships (RelWithDebInfo, as scripts/build.sh builds it: -O2) with the command line
# it times, measures the disk's own write rate with fio (direct I/O, in the benchmark's folder), and runs it. Its data
# sets are made one after the other and removed, in $QUILL_BENCH_DIR, else $TMPDIR or /tmp; it needs about 2.2 GiB
# and 1,010,000 inodes free there (300,000 with QUILL_BENCH_MEMORY_FILES=300000). QUILL_BENCH_ROUNDS sets the rounds
# (5 by default, the fewest the goals take), QUILL_BENCH_CASES the cases. The last line before the figures says how
# long it took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILL_BENCH_BUILD_DIR:-$root/build-bench}"
QUILL_BENCH_DEPS=1 "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quill_cipher_bench quillbox-cli
echo "machine: $(nproc) cores given, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"

data="${QUILL_BENCH_DIR:-${TMPDIR:-/tmp}}"
df -h "$data" | tail -1 | awk '{print "disk: " $4 " free on " $6 " (" $1 ")"}'
# The disk's own rate, past the page cache: 1 MiB writes in a row, and 4 KiB writes each followed by fdatasync (what a
# flush costs).
probe="$(mktemp -d "$data/quill-fio-XXXXXX")"
trap 'rm -rf "$probe"' EXIT
fio --name=sequential --directory="$probe" --rw=write --bs=1M --size=1G --direct=1 --ioengine=psync --end_fsync=1 \
    --output-format=terse --terse-version=3 | awk -F';' '{printf "disk: sequential direct writes of 1 MiB, %.0f MiB/s\n", $48 / 1024}'
fio --name=flushes --directory="$probe" --rw=write --bs=4k --size=16M --direct=1 --ioengine=psync --fdatasync=1 \
    --output-format=terse --terse-version=3 | awk -F';' '{printf "disk: direct writes of 4 KiB each with fdatasync, %.0f a second\n", $49}'
rm -rf "$probe"
trap - EXIT

exec "$build/bench/quill_cipher_bench"
