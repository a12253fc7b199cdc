#!/usr/bin/env bash
# Counts the calls of one window's flush on Windows under Wine (which gives no real timings): cross-builds
# bench/FlushCallsWin.cpp with MinGW-w64, runs it in a Wine prefix of its own with Wine's relay trace, and counts the
# file calls between its markers, for a window of FILES files flushed through the walk's handles and by name.
#
# Usage: bench/flush-calls-under-wine.sh [FILES]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="${1:-64}"
work="$(mktemp -d)"
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
trap 'WINEPREFIX="$work/prefix" "$wineserver" --kill 2>/dev/null; rm -rf "$work"' EXIT
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -static -municode -I"$root" "$root/bench/FlushCallsWin.cpp" \
    "$root/platform/DataFlushWin.cpp" "$root/platform/NativeFilesWin.cpp" -o "$work/FlushCallsWin.exe"
export WINEPREFIX="$work/prefix" WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d" LC_ALL=C
# The prefix is set up first, untraced: traced, its start-up alone writes gigabytes.
WINEDEBUG=-all "$wine" wineboot --init >/dev/null 2>&1
"$wineserver" --wait
for mode in through-handles by-name; do
    WINEDEBUG=+relay "$wine" "$work/FlushCallsWin.exe" "$files" "$mode" 2>"$work/relay.log" >/dev/null
    echo "$mode, a window of $files files:"
    awk '/window flush: start/ { on = 1 } /window flush: end/ { on = 0 } on' "$work/relay.log" |
        grep -oE 'Call (KERNEL32|ntdll)\.(CreateFileW|FlushFileBuffers|NtFlushBuffersFileEx|CloseHandle)\(' |
        sed 's/^Call //; s/($//' | sort | uniq -c
done
