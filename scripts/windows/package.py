#!/usr/bin/env python3
"""Gathers quillbox.exe, the command line quillbox-cli.exe beside it, and everything they need to start on a Windows
machine without Qt or MinGW, and zips it.

The DLLs are found by walking the import tables (objdump -p) from the executable and the Qt plugins it loads, in the
cross-built Qt's bin folder and the MinGW runtime folders. A DLL found in none of them must be one that every Windows
10/11 has; any other name fails the build, so that a zip missing a library is never written.
"""

import argparse
import os
import re
import subprocess
import shutil
import sys
import tempfile
import time
import zipfile
from pathlib import Path

# The plugins Qt loads by name at run time, which no import table names: the Windows platform, the native style
# (the boxes before the program sets Fusion), the SQLite driver, and the .ico reader for the window icon.
PLUGINS = [
    "platforms/qwindows.dll",
    "styles/qwindowsvistastyle.dll",
    "sqldrivers/qsqlite.dll",
    "imageformats/qico.dll",
]

# Part of Windows itself (10 and 11), so not shipped.
SYSTEM_DLLS = {
    name.lower()
    for name in """
    advapi32.dll authz.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d3d11.dll d3d12.dll d3d9.dll
    dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll kernel32.dll mpr.dll msvcrt.dll netapi32.dll ntdll.dll
    ole32.dll oleaut32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
    version.dll winmm.dll wtsapi32.dll ws2_32.dll
    """.split()
}


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*DLL Name:\s*(\S+)", out, re.MULTILINE)


def is_system(name):
    lower = name.lower()
    return lower in SYSTEM_DLLS or lower.startswith("api-ms-win-") or lower.startswith("ext-ms-")


def find_dll(name, folders):
    for folder in folders:
        for candidate in folder.iterdir():
            if candidate.name.lower() == name.lower() and candidate.is_file():
                return candidate
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--exe", required=True, type=Path)
    parser.add_argument("--cli", required=True, type=Path, help="the command line, a console program")
    parser.add_argument("--help-html", required=True, type=Path)
    parser.add_argument("--usage", required=True, type=Path, help="the Chinese read-me, UTF-8 with LF line ends")
    parser.add_argument("--qt", required=True, type=Path, help="the cross-built Qt's prefix")
    parser.add_argument("--translations", required=True, type=Path, help="the folder holding qtbase_zh_CN.qm")
    parser.add_argument("--mingw", action="append", default=[], type=Path, help="a folder of MinGW runtime DLLs")
    parser.add_argument("--objdump", required=True)
    parser.add_argument(
        "--strip", required=True, help="the MinGW strip: the symbols are of no use to a user (libstdc++ holds 20 MiB)"
    )
    parser.add_argument("--folder", required=True, help="the top folder inside the zip")
    parser.add_argument("--output", required=True, type=Path)
    args = parser.parse_args()

    # Archive name -> (source file, or bytes).
    entries = {
        "quillbox.exe": args.exe,
        "quillbox-cli.exe": args.cli,
        "help.html": args.help_html,
        "translations/qtbase_zh_CN.qm": args.translations / "qtbase_zh_CN.qm",
    }
    # Notepad of older Windows 10 releases reads a file without the byte-order mark in the local code page, and
    # shows one without CRs on a single line.
    usage = args.usage.read_text(encoding="utf-8").replace("\r\n", "\n").replace("\n", "\r\n")
    entries["使用说明.txt"] = "\ufeff".encode("utf-8") + usage.encode("utf-8")
    for plugin in PLUGINS:
        entries[plugin] = args.qt / "plugins" / plugin

    missing = [str(source) for source in entries.values() if isinstance(source, Path) and not source.is_file()]
    if missing:
        sys.exit("package.py: missing " + ", ".join(missing))

    search = [args.qt / "bin"] + args.mingw
    pending = [source for source in entries.values() if isinstance(source, Path) and source.suffix in (".exe", ".dll")]
    unknown = set()
    while pending:
        for name in imports(args.objdump, pending.pop()):
            if name.lower() in (key.lower() for key in entries):
                continue
            found = find_dll(name, search)
            if found is not None:
                entries[found.name] = found
                pending.append(found)
            elif not is_system(name):
                unknown.add(name)
    if unknown:
        sys.exit("package.py: no file for " + ", ".join(sorted(unknown)) + " and not a DLL of Windows itself")

    args.output.parent.mkdir(parents=True, exist_ok=True)
    partial = args.output.with_name(args.output.name + ".partial")
    stamp = time.localtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    staging = Path(tempfile.mkdtemp(prefix="quillbox-package-"))
    try:
        for name, source in entries.items():
            if isinstance(source, Path) and source.suffix in (".exe", ".dll"):
                stripped = staging / name
                stripped.parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(source, stripped)
                subprocess.run([args.strip, "--strip-unneeded", str(stripped)], check=True)
                entries[name] = stripped.read_bytes()
    finally:
        shutil.rmtree(staging)

    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in sorted(entries, key=lambda n: (n.count("/"), n.lower())):
            source = entries[name]
            data = source if isinstance(source, bytes) else source.read_bytes()
            # zipfile marks names that are not ASCII as UTF-8 (flag bit 11), as the unzip of Windows 10 and 11
            # reads them.
            info = zipfile.ZipInfo(f"{args.folder}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    partial.replace(args.output)
    total = sum(len(s) if isinstance(s, bytes) else s.stat().st_size for s in entries.values())
    print(f"{args.output}: {len(entries)} files, {total / 2**20:.1f} MiB unpacked, "
          f"{args.output.stat().st_size / 2**20:.1f} MiB zipped")
    for name in sorted(entries, key=str.lower):
        print(f"  {name}")


if __name__ == "__main__":
    main()
