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
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
