#!/usr/bin/env bash
# Cross-builds the Windows program on Debian 12 and writes dist/quillbox-<version>-win64.zip.
#
# Qt (qtbase only) and libsodium are built from Debian's own source packages with Debian's MinGW-w64 compilers and
# kept outside the repository, in $QUILL_WIN_CACHE (default /var/cache/quillbox-win), under a key made of the source
# versions, the compiler's version and a hash of the fixes and options below: the first run builds them (a few
# minutes on many cores, about 40 on two), later runs only Quillbox itself. Quillbox is built into build-win/ (or
# $QUILL_WIN_BUILD_DIR). QUILL_WIN_JOBS sets the parallel jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
here="$root/scripts/windows"
build="${QUILL_WIN_BUILD_DIR:-$root/build-win}"
jobs="${QUILL_WIN_JOBS:-$(nproc)}"
triplet=x86_64-w64-mingw32

log() { echo "build-windows: $*" >&2; }
fail() {
    log "$*"
    exit 1
}

"$root/scripts/install-deps.sh"

version="$(sed -n 's/^project(Quillbox VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || fail "no version in the project() line of CMakeLists.txt"

# --- the cache -------------------------------------------------------------------------------------------------------
cache="${QUILL_WIN_CACHE:-/var/cache/quillbox-win}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    [ -z "${QUILL_WIN_CACHE:-}" ] || fail "the cache folder $cache cannot be written"
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/quillbox-win"
    mkdir -p "$cache"
fi
# One build of the libraries at a time; a second run waits and then finds them built.
exec 9>"$cache/.lock"
flock 9

installed_version() { dpkg-query -W -f='${Version}' "$1"; }
qt_version="$(installed_version qt6-base-dev)"
sqlite_version="$(installed_version libsqlite3-dev)"
sodium_version="$(installed_version libsodium-dev)"
gcc_version="$(installed_version gcc-mingw-w64-x86-64-posix)"

# Qt's features: what the program uses (Core, Gui, Widgets, Sql with SQLite; Test for cross-built tests) and the
# Windows platform plugin, its styles and image formats. Everything else is off, so the build needs no libraries but
# the bundled ones and the MinGW runtime. OpenGL off: the widgets paint with the raster engine.
qt_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    -DINPUT_opengl=no
    -DFEATURE_opengl=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_vulkan=OFF
    -DFEATURE_network=OFF
    -DFEATURE_xml=OFF
    -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_direct2d=OFF
    -DFEATURE_icu=OFF
    -DFEATURE_zstd=OFF
    -DFEATURE_jpeg=OFF
    -DFEATURE_freetype=OFF
    -DFEATURE_pkg_config=OFF
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_png=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_sql=ON
    -DFEATURE_sql_sqlite=ON
    -DFEATURE_system_sqlite=OFF
    -DFEATURE_sql_odbc=OFF
    -DFEATURE_sql_psql=OFF
    -DFEATURE_sql_mysql=OFF
    -DFEATURE_sql_ibase=OFF
    -DFEATURE_sql_db2=OFF
    -DFEATURE_sql_oci=OFF
    -DFEATURE_testlib=ON
)
sodium_options=(
    --host="$triplet" CC="$triplet-gcc-posix" --disable-shared --enable-static --disable-dependency-tracking
)

recipe_hash() { cat "$@" | sha256sum | cut -c1-12; }
qt_key="qtbase-${qt_version}_sqlite3-${sqlite_version}_gcc-${gcc_version}_$(
    printf '%s\n' "${qt_options[@]}" | recipe_hash - "$here/qtbase-6.4-windows-without-direct2d.patch" \
        "$here/mingw-w64-x86_64.cmake"
)"
sodium_key="libsodium-${sodium_version}_gcc-${gcc_version}_$(printf '%s\n' "${sodium_options[@]}" | recipe_hash -)"
qt_prefix="$cache/$qt_key"
sodium_prefix="$cache/$sodium_key"

# --- Debian's source packages, through an apt configuration of our own ----------------------------------------------
# The deb-src entries mirror the system's deb entries; the lists and caches go into the cache folder, so the
# system's apt state is left as it was.
apt_dir="$cache/apt"
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
)
apt_ready=""
prepare_apt() {
    [ -z "$apt_ready" ] || return 0
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.list.d" "$apt_dir/cache/archives/partial"
    : >"$apt_dir/sources.list"
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
    fi
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
    done
    for file in /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
    done
    log "reading Debian's source package lists"
    apt-get "${apt_options[@]}" -qq update
    apt_ready=1
}

# fetch_source PACKAGE VERSION DIR: unpacks Debian's source package into DIR (its patches applied) and prints the
# unpacked folder. The version installed on this machine is preferred; where the archive has moved on, its newest
# source of the same upstream version is taken.
fetch_source() {
    local package="$1" wanted="$2" into="$3"
    prepare_apt
    mkdir -p "$into"
    if ! (cd "$into" && apt-get "${apt_options[@]}" -qq source "$package=$wanted" >"$into/apt-source.log" 2>&1); then
        local upstream="${wanted%-*}"
        upstream="${upstream#*:}"
        log "$package $wanted is no longer in the archive; taking its newest source of $upstream"
        (cd "$into" && apt-get "${apt_options[@]}" -qq source "$package" >"$into/apt-source.log" 2>&1) ||
            { cat "$into/apt-source.log" >&2; fail "apt-get source $package failed"; }
        compgen -G "$into/${package}_${upstream}-*.dsc" >/dev/null ||
            fail "the archive's $package is not $upstream, the version installed on this machine"
    fi
    find "$into" -mindepth 1 -maxdepth 1 -type d -name "${package}-*" | head -n 1
}

build_qt() {
    local work="$cache/work-$qt_key"
    rm -rf "$work" "$qt_prefix"
    log "building Qt for Windows into $qt_prefix (once; $jobs jobs)"
    local qt_source sqlite_source
    prepare_apt
    qt_source="$(fetch_source qt6-base "$qt_version" "$work/src")"
    sqlite_source="$(fetch_source sqlite3 "$sqlite_version" "$work/src")"
    [ -d "$qt_source/src/3rdparty" ] || fail "no Qt source unpacked in $work/src"
    [ -x "$sqlite_source/configure" ] || fail "no SQLite source unpacked in $work/src"

    # Debian's qtbase source leaves out the bundled SQLite; its own sqlite3 source makes the amalgamation.
    log "making the SQLite amalgamation"
    (cd "$sqlite_source" && ./configure --disable-tcl >"$work/sqlite-configure.log" 2>&1 &&
        make sqlite3.c >"$work/sqlite-make.log" 2>&1) || fail "the SQLite amalgamation failed: see $work"
    mkdir -p "$qt_source/src/3rdparty/sqlite"
    cp "$sqlite_source"/sqlite3.c "$sqlite_source"/sqlite3.h "$sqlite_source"/sqlite3ext.h \
        "$qt_source/src/3rdparty/sqlite/"

    patch -d "$qt_source" -p1 --quiet <"$here/qtbase-6.4-windows-without-direct2d.patch"

    # The installed Qt names its toolchain file by path (qt-cmake and qt.toolchain.cmake), so a copy inside the
    # prefix serves every clone of the repository. Installed in place: the prefix counts once .complete is there.
    mkdir -p "$qt_prefix"
    cp "$here/mingw-w64-x86_64.cmake" "$qt_prefix/"
    log "configuring qtbase"
    cmake -S "$qt_source" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$qt_prefix/mingw-w64-x86_64.cmake" \
        -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
        -DQT_HOST_PATH=/usr \
        -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" \
        "${qt_options[@]}" >"$work/qt-configure.log" 2>&1 ||
        { tail -n 40 "$work/qt-configure.log" >&2; fail "configuring qtbase failed: $work/qt-configure.log"; }
    log "building qtbase"
    cmake --build "$work/build" --parallel "$jobs" >"$work/qt-build.log" 2>&1 ||
        { grep -B2 -A12 -m3 'FAILED:' "$work/qt-build.log" >&2; fail "building qtbase failed: $work/qt-build.log"; }
    cmake --install "$work/build" >"$work/qt-install.log" 2>&1 ||
        { tail -n 20 "$work/qt-install.log" >&2; fail "installing qtbase failed"; }
    printf 'qt6-base %s\nsqlite3 %s\n' "$(basename "$qt_source")" "$(basename "$sqlite_source")" \
        >"$qt_prefix/SOURCES.txt"
    touch "$qt_prefix/.complete"
    rm -rf "$work"
}

build_sodium() {
    local work="$cache/work-$sodium_key"
    rm -rf "$work" "$sodium_prefix"
    log "building libsodium for Windows into $sodium_prefix (once)"
    local source
    prepare_apt
    source="$(fetch_source libsodium "$sodium_version" "$work/src")"
    [ -f "$source/configure.ac" ] || fail "no libsodium source unpacked in $work/src"
    (cd "$source" && ./autogen.sh -s >"$work/autogen.log" 2>&1 &&
        ./configure --prefix="$sodium_prefix" "${sodium_options[@]}" >"$work/configure.log" 2>&1 &&
        make -j"$jobs" >"$work/make.log" 2>&1 &&
        make install DESTDIR="$work/destdir" >"$work/install.log" 2>&1) ||
        fail "building libsodium failed: see the logs in $work"
    # Installed aside and moved into place whole; libsodium.pc names the final prefix it was configured with.
    mv "$work/destdir$sodium_prefix" "$sodium_prefix"
    touch "$sodium_prefix/.complete"
    rm -rf "$work"
}

[ -f "$qt_prefix/.complete" ] || build_qt
[ -f "$sodium_prefix/.complete" ] || build_sodium
flock -u 9

# --- Quillbox --------------------------------------------------------------------------------------------------------
werror=OFF
if [ "${CI:-}" = "true" ]; then
    werror=ON
fi
# pkg-config reads only the cross-built libsodium's file, never the host's; the library is then looked for below
# the find roots of the cross build only, to which QT_ADDITIONAL_PACKAGES_PREFIX_PATH adds libsodium's prefix.
export PKG_CONFIG_LIBDIR="$sodium_prefix/lib/pkgconfig"
export PKG_CONFIG_PATH=""
"$qt_prefix/bin/qt-cmake" -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DQT_ADDITIONAL_PACKAGES_PREFIX_PATH="$sodium_prefix" \
    -DQUILL_WERROR="$werror" \
    -DQUILL_BUILD_TESTS=OFF \
    -DQUILL_BUILD_BENCH=OFF \
    -DPKG_CONFIG_EXECUTABLE="$(command -v pkg-config)" >/dev/null
cmake --build "$build" --parallel "$jobs" --target quillbox quillbox-cli

# --- the zip ---------------------------------------------------------------------------------------------------------
mkdir -p "$root/dist"
/usr/bin/python3 "$here/package.py" \
    --exe "$build/app/quillbox.exe" \
    --cli "$build/cli/quillbox-cli.exe" \
    --help-html "$root/resources/help.html" \
    --usage "$here/usage-zh_CN.txt" \
    --qt "$qt_prefix" \
    --translations /usr/share/qt6/translations \
    --mingw "$(dirname "$("${triplet}-gcc-posix" -print-libgcc-file-name)")" \
    --mingw "/usr/$triplet/lib" \
    --objdump "${triplet}-objdump" \
    --strip "${triplet}-strip" \
    --folder "quillbox-$version-win64" \
    --output "$root/dist/quillbox-$version-win64.zip"
