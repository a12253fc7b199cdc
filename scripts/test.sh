#!/usr/bin/env bash
# Installs what is missing, builds Quillbox (for Linux, and the Windows zip) and runs every test with CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUILL_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
# The Windows zip, for the test that runs it under Wine (which would build it too, alongside the other tests). The
# first run on a machine cross-builds Qt into its cache: about 40 minutes on two cores.
"$root/scripts/build-windows.sh"
# The walk's order of steps (the record before the data, the flush before the record moves on) is checked by
# assertions, which only a debug build keeps: the tests that cut and check that order run once more in one.
debug="${QUILL_DEBUG_BUILD_DIR:-$root/build-debug}"
werror=OFF
if [ "${CI:-}" = "true" ]; then
    werror=ON
fi
ordered='tst_durabilityorder|tst_journaledwalk|tst_powercut|tst_journalkill|tst_blockedpassback|tst_writeorder'
cmake -S "$root" -B "$debug" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_WERROR="$werror" -DQUILL_BUILD_BENCH=OFF >/dev/null
cmake --build "$debug" --parallel "$(nproc)" --target journal_driver quill_writetrace ${ordered//|/ }
ctest --test-dir "$debug" --output-on-failure --parallel "$(nproc)" -R "^(${ordered})\$"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
