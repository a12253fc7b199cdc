#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Quillbox need, skipping those already there.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libgl-dev
    # Qt's own texts (standard buttons, "Show Details...") in Chinese, loaded at run time
    qt6-translations-l10n
    libsodium-dev
    # fonts, so Chinese text and emoji draw in the window
    fonts-noto-cjk fonts-noto-color-emoji
    # tests: an X server with a system tray, immutable files, an independent Argon2 check
    xvfb xauth trayer e2fsprogs util-linux python3 python3-argon2
    # tests: a full disk on a loop-mounted btrfs
    btrfs-progs
    # tests: the Windows layer, cross-built and run under Wine
    g++-mingw-w64-x86-64 wine64
    # the Windows program (scripts/build-windows.sh): Debian's sources of Qt, SQLite and libsodium, cross-built
    dpkg-dev patch make tcl autoconf automake libtool gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
    # tests: the Windows program driven through its window under Wine
    xdotool xclip x11-apps fontconfig
)
# Only for bench/run.sh, which sets QUILL_BENCH_DEPS: the disk's own write rate, beside the benchmark's figures.
if [ "${QUILL_BENCH_DEPS:-}" = "1" ]; then
    packages+=(fio)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
