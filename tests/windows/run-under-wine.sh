#!/usr/bin/env bash
# Builds the Windows zip (scripts/build-windows.sh: seconds once the cross-built Qt is in its cache, the Qt build
# itself when it is not) and drives the program from it under Wine, in WORKDIR.
#
# Usage: run-under-wine.sh WORKDIR [HOLD_FILE_EXE]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$1"
hold="${2:-}"

# The cross build takes Debian's packages and sources; elsewhere there is nothing to build it with.
if ! command -v dpkg-query >/dev/null || [ "$(dpkg --print-architecture)" != amd64 ]; then
    echo "run-under-wine.sh: skipped: the Windows build needs Debian on x86-64"
    exit 77
fi

bash "$root/scripts/build-windows.sh"
version="$(sed -n 's/^project(Quillbox VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
exec /usr/bin/python3 "$root/tests/windows/drive_quillbox.py" "$root/dist/quillbox-$version-win64.zip" "$work" $hold
