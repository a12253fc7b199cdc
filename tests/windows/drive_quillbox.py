#!/usr/bin/env python3
"""The Windows program as shipped, driven through its window under Wine.

Unpacks the zip into drive D: of a fresh Wine prefix, starts quillbox.exe from a working folder on that drive, and
drives the real window on a private X server with xdotool (mouse clicks on the buttons, the password typed, a path
pasted into the Windows folder dialog). Checks afterwards, from outside the program: the files' bytes against a
transform computed here (SHA-256 of the password, XOR with the key, restarting at every file), the rows of Mdata's
table optpath, and the hidden attribute as Windows reports it (attrib). Last, kills the Wine session while the
program holds its lock and starts the program again in new sessions. Once the folder is encrypted, the command line
quillbox-cli.exe beside it lists it and tells its status, on the same Mdata. Leaves screenshots (xwd) of each step in
the work folder.

Usage: drive_quillbox.py ZIP WORKDIR [HOLD_FILE_EXE]

With HOLD_FILE_EXE (tests/windows/hold_file.cpp, cross-built), a last encryption runs while another program opens a
file the walk has just written, for reading and sharing reading only, as a backup, sync or preview program does.
"""

import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import zipfile
from pathlib import Path

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
PASSWORD = "Quill-2026pw"
STEP_TIMEOUT = 120  # seconds for one window to appear or go, on a loaded two-core machine

# Where the window's controls are, from its top-left corner: the window has the fixed size 560 x 366 and its layout
# puts them here with the fonts Debian's packages give Wine (see the screenshots in the work folder).
WINDOW_SIZE = (560, 366)
CONTROLS = {
    "btnSelectFolder": (54, 72),
    "lineEditPwd": (326, 102),
    "btnEncrypt": (98, 132),
    "btnDecrypt": (280, 132),
    "btnHideFolder": (98, 164),
    "btnShowFolder": (280, 164),
}

# The tree to encrypt: Chinese folder and file names, an empty file, sizes that are no multiple of the key's 32
# bytes, one that spans many of the program's chunks, and a hidden file that the walk must leave alone.
TREE = {
    "二〇二六/家.txt": "家里的照片，二〇二六年春节。\n".encode("utf-8") * 3,
    "二〇二六/空文件.txt": b"",
    "二〇二六/春节/年夜饭 一.jpg": bytes(range(256)) * 41 + b"\x00\x01\x02",
    "旅行笔记.md": "# 旅行\n第一天：出发。\n".encode("utf-8"),
    "大文件.bin": hashlib.sha256(b"seed").digest() * (5 * 32768 + 1) + b"tail",
}
HIDDEN_FILE = "隐藏的.txt"


class Failure(Exception):
    pass


def log(message):
    print(f"drive_quillbox: {message}", flush=True)


def transformed(data, password):
    """Every byte XOR the key byte at its offset mod 32; the key is the SHA-256 of the password's UTF-8 bytes."""
    key = hashlib.sha256(password.encode("utf-8")).digest()
    stream = (key * (len(data) // 32 + 1))[: len(data)]
    return (int.from_bytes(data, "little") ^ int.from_bytes(stream, "little")).to_bytes(len(data), "little")


class Session:
    def __init__(self, work):
        self.work = work
        self.shots = 0
        self.env = dict(os.environ)
        self.xvfb = None
        self.program = None

    # --- the X server -------------------------------------------------------------------------------------------
    def start_x(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=open(self.work / "xvfb.log", "w"),
        )
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise Failure("Xvfb did not start within 30 s")
            chunk = os.read(read_end, 16)
            if not chunk:
                raise Failure("Xvfb ended before it took connections")
            number += chunk
        os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    # --- Wine -----------------------------------------------------------------------------------------------------
    def setup_wine(self, drive_d):
        prefix = self.work / "prefix"
        self.env.update(
            WINEPREFIX=str(prefix),
            WINEDEBUG="-all",
            # No Mono or Gecko to install, and no menu entries written into the home folder.
            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
            FONTCONFIG_FILE=str(self.font_config()),
            LC_ALL="C.UTF-8",
        )
        self.env.pop("WINEARCH", None)
        log("setting up a Wine prefix")
        self.run([WINE, "wineboot", "--init"], timeout=300)
        self.run([WINESERVER, "--wait"], timeout=300)
        (prefix / "dosdevices" / "d:").symlink_to(drive_d)

    def font_config(self):
        """The system's fonts without those that have no outlines.

        Qt 6.4's GDI font engine crashes on a font with bitmap glyphs only (QWindowsFontEngine::getCMap on Noto
        Color Emoji, which the heading's emoji reaches). Wine adds every font of every folder fontconfig names, so
        a rejecting rule is not enough: the fonts are linked into a folder of their own, which alone is named.
        """
        folder = self.work / "fonts"
        (folder / "files").mkdir(parents=True)
        listing = subprocess.run(
            ["fc-list", "--format", "%{outline}|%{file}\n"], check=True, capture_output=True, text=True
        ).stdout
        for line in sorted(set(listing.splitlines())):
            outline, _, path = line.partition("|")
            target = folder / "files" / Path(path).name
            if outline == "True" and not target.exists():
                target.symlink_to(path)
        config = folder / "fonts.conf"
        config.write_text(
            '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n<fontconfig>\n'
            f"  <dir>{folder / 'files'}</dir>\n  <cachedir>{folder / 'cache'}</cachedir>\n</fontconfig>\n"
        )
        return config

    def run(self, command, timeout=60, cwd=None):
        result = subprocess.run(command, env=self.env, cwd=cwd, capture_output=True, timeout=timeout)
        if result.returncode != 0:
            raise Failure(f"{command} exited with {result.returncode}: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode("utf-8", errors="replace")

    def attributes(self, windows_path):
        """The attribute letters cmd's attrib prints for one file or folder."""
        out = self.run([WINE, "cmd", "/c", "attrib", windows_path], timeout=120)
        line = out.strip().splitlines()[-1] if out.strip() else ""
        # "   H        D:\...": the letters stand before the path, which the console's code page may garble.
        return line.split(windows_path[:2])[0].split()

    def start_program(self, exe, cwd):
        self.program = subprocess.Popen(
            [WINE, exe], env=self.env, cwd=cwd, stdout=open(self.work / "quillbox.log", "w"), stderr=subprocess.STDOUT
        )

    # --- windows and input --------------------------------------------------------------------------------------
    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def windows(self, title):
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, title, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.program is not None and self.program.poll() is not None:
                raise Failure(f"quillbox.exe ended (code {self.program.returncode}) while waiting for “{title}”")
            found = self.windows(title)
            if found:
                time.sleep(0.5)  # let it draw and take the keyboard
                return found[-1]
            time.sleep(0.2)
        self.screenshot(f"no-{title}")
        raise Failure(f"no window “{title}” within {timeout} s")

    def wait_gone(self, window, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if window not in self.windows(".*"):
                return
            time.sleep(0.2)
        self.screenshot("still-there")
        raise Failure(f"window {window} did not close within {timeout} s")

    def geometry(self, window):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", str(window)).splitlines():
            key, _, value = line.partition("=")
            values[key] = int(value)
        return values

    def click(self, window, control):
        g = self.geometry(window)
        if (g["WIDTH"], g["HEIGHT"]) != WINDOW_SIZE:
            raise Failure(f"the main window is {g['WIDTH']} x {g['HEIGHT']}, not {WINDOW_SIZE}")
        x, y = CONTROLS[control]
        self.xdotool("mousemove", "--sync", str(g["X"] + x), str(g["Y"] + y))
        self.xdotool("click", "1")
        time.sleep(0.3)

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", str(window))
        time.sleep(0.2)

    def type_text(self, text):
        """Types text that the keyboard has keys for, one key at a time, as a person would."""
        for character in text:
            self.xdotool("type", "--delay", "40", character)
            time.sleep(0.12)

    def paste_text(self, text):
        """Puts the text on the X clipboard (xclip serves it from the background until another program takes the
        clipboard) and pastes it with Ctrl+V, as a user pastes a path copied from elsewhere."""
        subprocess.run(
            ["xclip", "-selection", "clipboard", "-i"], env=self.env, input=text.encode("utf-8"), check=True, timeout=30
        )
        deadline = time.monotonic() + 30
        while self.clipboard() != text:
            if time.monotonic() > deadline:
                raise Failure("the X clipboard does not hold the text to paste")
            time.sleep(0.2)
        self.xdotool("key", "ctrl+v")
        time.sleep(0.3)

    def clipboard(self):
        result = subprocess.run(
            ["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True, timeout=30
        )
        return result.stdout.decode("utf-8", errors="replace")

    def box_text(self, title, titles=None):
        """Waits for the message box with this title (or any of `titles`), reads its text (Ctrl+C, as Windows message
        boxes copy it) and closes it with Enter."""
        box = self.wait_window(title if titles is None else "(" + "|".join(titles) + ")")
        if titles is not None:
            title = self.xdotool("getwindowname", str(box)).strip()
        time.sleep(1)  # drawn, for the screenshot
        self.screenshot(f"box-{title}")
        self.focus(box)
        self.xdotool("key", "ctrl+c")
        text = ""
        deadline = time.monotonic() + 30
        while title not in text and time.monotonic() < deadline:
            time.sleep(0.3)
            text = self.clipboard()
        self.xdotool("key", "Return")
        self.wait_gone(box)
        return text

    def screenshot(self, name):
        self.shots += 1
        path = self.work / f"{self.shots:02d}-{name}.xwd"
        subprocess.run(["xwd", "-root", "-silent", "-out", str(path)], env=self.env, timeout=30)

    def stop(self):
        if "WINEPREFIX" in self.env:
            subprocess.run([WINESERVER, "--kill"], env=self.env, timeout=60)
        if self.program is not None:
            try:
                self.program.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.program.kill()
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()


def choose_folder(session, main, windows_path):
    """btnSelectFolder, then the path pasted into the Windows folder dialog's name field and Enter. (Pasted, not
    typed: xdotool types a character that has no key by mapping a spare key to it for a moment, and Wine now and
    then reads the key after the mapping is gone, which drops the character.)"""
    session.focus(main)
    session.click(main, "btnSelectFolder")
    dialog = session.wait_window("Select Folder")
    session.screenshot("folder-dialog")
    session.focus(dialog)
    session.xdotool("key", "End", "shift+Home", "BackSpace")
    session.paste_text(windows_path)
    session.xdotool("key", "Return")
    session.wait_gone(dialog)


def close_file_manager(session, folder_name):
    """After a command the program opens the folder in the desktop's file manager (Wine's explorer): waits for that
    window, which would otherwise come up over the main window in the middle of the next step, and closes it."""
    window = session.wait_window(f".*{folder_name}.*")
    session.screenshot("file-manager")
    session.focus(window)
    session.xdotool("key", "alt+F4")
    session.wait_gone(window)


def type_password(session, main):
    session.focus(main)
    session.click(main, "lineEditPwd")
    session.xdotool("key", "End", "shift+Home", "BackSpace")
    session.type_text(PASSWORD)


def registry_rows(mdata):
    connection = sqlite3.connect(f"file:{mdata}?mode=ro", uri=True)
    try:
        return connection.execute("SELECT name, flag FROM optpath ORDER BY id").fetchall()
    finally:
        connection.close()


def expect(condition, message):
    if not condition:
        raise Failure(message)


def check_tree(folder, expected_of, what, still_encrypted=()):
    for name, plain in TREE.items():
        actual = (folder / name).read_bytes()
        expected = transformed(plain, PASSWORD) if name in still_encrypted else expected_of(plain)
        expect(actual == expected, f"{what}: {name} holds other bytes ({len(actual)} bytes)")
    expect((folder / HIDDEN_FILE).read_bytes() == b"hidden", f"{what}: the hidden file {HIDDEN_FILE} was changed")


def check_cli(session, cli, working, folder_win, files):
    """The command line beside the window, on the same Mdata: the list and the folder's status, read only."""
    log("quillbox-cli.exe list and status in D:\\工作")
    ran = {}
    for arguments in (["list"], ["status", folder_win]):
        result = subprocess.run(
            [WINE, cli, *arguments], env=session.env, cwd=working, capture_output=True, timeout=STEP_TIMEOUT
        )
        ran[arguments[0]] = (result.returncode, result.stdout.decode("utf-8", errors="replace"))
    expect(ran["list"] == (0, folder_win + "\n"), f"quillbox-cli list: {ran['list']}")
    code, out = ran["status"]
    expect(
        code == 0 and f"加密时记录的文件共 {files} 个" in out and f"仍为加密状态，与记录一致：{files} 个" in out,
        f"quillbox-cli status: {code} {out!r}",
    )


def scenario(session, zip_path):
    drive_d = session.work / "d"
    app = drive_d / "程序"
    working = drive_d / "工作"
    photos = drive_d / "数据" / "照片"
    working.mkdir(parents=True)
    with zipfile.ZipFile(zip_path) as archive:
        archive.extractall(app)
    (top,) = [entry for entry in app.iterdir() if entry.is_dir()]
    expect((top / "quillbox.exe").is_file(), "quillbox.exe is not at the top of the zip's folder")
    expect((top / "quillbox-cli.exe").is_file(), "quillbox-cli.exe is not beside quillbox.exe")
    for name, data in TREE.items():
        (photos / name).parent.mkdir(parents=True, exist_ok=True)
        (photos / name).write_bytes(data)
    (photos / HIDDEN_FILE).write_bytes(b"hidden")

    session.start_x()
    session.setup_wine(drive_d)
    photos_win = "D:\\数据\\照片"
    session.run([WINE, "cmd", "/c", "attrib", "+h", photos_win + "\\" + HIDDEN_FILE])
    expect("H" in session.attributes(photos_win + "\\" + HIDDEN_FILE), "attrib +h did not hide the test file")

    log("starting quillbox.exe in D:\\工作")
    exe = f"D:\\程序\\{top.name}\\quillbox.exe"
    session.start_program(exe, working)
    main = session.wait_window("Quillbox")
    session.screenshot("started")
    expect((working / "Mdata").is_file(), "no Mdata in the working folder D:\\工作")

    log("encrypting D:\\数据\\照片")
    choose_folder(session, main, photos_win)
    type_password(session, main)
    session.screenshot("before-encrypt")
    session.click(main, "btnEncrypt")
    text = session.box_text("成功")
    expect("文件夹加密完成！" in text, f"the box after encrypting says: {text!r}")
    expect("1 个隐藏的文件或文件夹" in text, f"the box after encrypting does not count the hidden file: {text!r}")
    # Its button in Chinese: Qt's translation is shipped in translations/ beside the program and found there.
    expect("确定" in text, f"the box's button is not 确定 (is translations/qtbase_zh_CN.qm found?): {text!r}")
    close_file_manager(session, "照片")
    session.screenshot("encrypted")
    check_tree(photos, lambda plain: transformed(plain, PASSWORD), "after encrypting")
    rows = registry_rows(working / "Mdata")
    expect(rows == [("D:/数据/照片", 1)], f"optpath after encrypting: {rows}")
    check_cli(session, f"D:\\程序\\{top.name}\\quillbox-cli.exe", working, photos_win, len(TREE))

    # A sub-folder hidden since (one checkbox in Explorer) is left out of the walk: its file stays encrypted and
    # recorded, the folder stays listed, and the next decryption takes it once the sub-folder is shown again.
    log("decrypting it with a sub-folder hidden")
    hidden_folder = photos_win + "\\二〇二六\\春节"
    session.run([WINE, "cmd", "/c", "attrib", "+h", hidden_folder])
    expect("H" in session.attributes(hidden_folder), "attrib +h did not hide the sub-folder")
    choose_folder(session, main, photos_win)
    type_password(session, main)
    session.click(main, "btnDecrypt")
    text = session.box_text("部分解密")
    expect("1 个文件这次没有解密" in text, f"the box after a partial decryption says: {text!r}")
    close_file_manager(session, "照片")
    check_tree(
        photos,
        lambda plain: plain,
        "after the partial decryption",
        still_encrypted={"二〇二六/春节/年夜饭 一.jpg"},
    )
    rows = registry_rows(working / "Mdata")
    expect(rows == [("D:/数据/照片", 1)], f"optpath after the partial decryption: {rows}")
    session.run([WINE, "cmd", "/c", "attrib", "-h", hidden_folder])

    log("decrypting it")
    choose_folder(session, main, photos_win)
    type_password(session, main)
    session.click(main, "btnDecrypt")
    text = session.box_text("成功")
    expect("文件夹解密完成！" in text, f"the box after decrypting says: {text!r}")
    close_file_manager(session, "照片")
    check_tree(photos, lambda plain: plain, "after decrypting")
    rows = registry_rows(working / "Mdata")
    expect(rows == [], f"optpath after decrypting: {rows}")

    log("hiding and showing it")
    expect("H" not in session.attributes(photos_win), "the folder is hidden before the test hides it")
    choose_folder(session, main, photos_win)
    session.click(main, "btnHideFolder")
    wait_attribute(session, photos_win, hidden=True)
    session.screenshot("hidden")
    session.click(main, "btnShowFolder")
    wait_attribute(session, photos_win, hidden=False)
    session.screenshot("shown")
    check_tree(photos, lambda plain: plain, "after hiding and showing")

    restart_after_kill(session, exe, working)


def lock_owner(lock):
    """The process id on the first line of a lock file QLockFile wrote, or None."""
    first = lock.read_bytes().split(b"\n")[0] if lock.is_file() else b""
    return int(first) if first.isdigit() else None


def restart_after_kill(session, exe, working):
    """Kills the whole Wine session while the program holds its lock Mdata.lock, and starts the program again in a
    new one, twice: the second new session starts the same processes as the first, so the program gets the id of the
    copy that was killed, which its lock file (written with %COMPUTERNAME%) still names."""
    lock = working / "Mdata.lock"
    owners = []
    for attempt in range(2):
        log(f"killing the Wine session while quillbox.exe holds its lock, and starting it again ({attempt + 1}/2)")
        expect(lock_owner(lock) is not None, "the running program holds no lock file Mdata.lock")
        subprocess.run([WINESERVER, "--kill"], env=session.env, timeout=60)
        session.program.wait(timeout=60)
        expect(lock.is_file(), "the kill left no Mdata.lock behind")
        owners.append(lock_owner(lock))
        session.start_program(exe, working)
        deadline = time.monotonic() + STEP_TIMEOUT
        while not session.windows("Quillbox"):
            if session.windows("提示"):
                session.screenshot("restart-refused")
                raise Failure("after the kill the program says another copy runs (Quillbox 已经在运行。)")
            if session.program.poll() is not None or time.monotonic() > deadline:
                session.screenshot("restart")
                raise Failure(f"quillbox.exe did not start again after the kill (code {session.program.poll()})")
            time.sleep(0.2)
        session.screenshot(f"restarted-{attempt + 1}")
        owners.append(lock_owner(lock))
        expect(owners[-1] is not None, "the restarted program holds no lock file Mdata.lock")
    log(f"lock owners: killed {owners[0]}, restarted {owners[1]}, killed {owners[2]}, restarted {owners[3]}")
    # Else the lock naming the program's own id, the case this step is for, was never met.
    expect(owners[3] == owners[2], f"the program restarted in a new Wine session got another id: {owners}")


def encrypt_while_held(session, hold_exe):
    """Encrypts the folder while another program opens the large file as soon as the walk has written it, reading
    and sharing reading only, and holds it for a few seconds: the command completes (its flush goes through the
    walk's own handle, which the other program has to wait for) or names that file, never Mdata."""
    drive_d = session.work / "d"
    shutil.copy(hold_exe, drive_d / "hold_file.exe")
    photos_win = "D:\\数据\\照片"
    held_win = photos_win + "\\大文件.bin"
    main = session.wait_window("Quillbox")
    log("encrypting it while another program opens a file just written")
    holder = subprocess.Popen([WINE, "D:\\hold_file.exe", held_win, "3"], env=session.env)
    choose_folder(session, main, photos_win)
    type_password(session, main)
    session.click(main, "btnEncrypt")
    text = session.box_text(None, titles=("成功", "加密失败"))
    expect("无法在数据库文件 Mdata 中记录处理进度" not in text, f"the box blames Mdata: {text!r}")
    expect(holder.wait(timeout=STEP_TIMEOUT) == 0, "the other program did not get the file once the walk let it go")
    if "文件夹加密完成！" not in text:
        expect("大文件.bin" in text, f"the box after the held file neither completes nor names it: {text!r}")
        log("the command stopped, naming the held file")
        return
    close_file_manager(session, "照片")
    check_tree(session.work / "d" / "数据" / "照片", lambda plain: transformed(plain, PASSWORD), "encrypted while held")
    log("decrypting it again")
    choose_folder(session, main, photos_win)
    type_password(session, main)
    session.click(main, "btnDecrypt")
    text = session.box_text("成功")
    expect("文件夹解密完成！" in text, f"the box after decrypting says: {text!r}")
    close_file_manager(session, "照片")
    check_tree(session.work / "d" / "数据" / "照片", lambda plain: plain, "decrypted after the hold")


def wait_attribute(session, path, hidden):
    deadline = time.monotonic() + STEP_TIMEOUT
    while time.monotonic() < deadline:
        if ("H" in session.attributes(path)) == hidden:
            return
        time.sleep(0.5)
    session.screenshot("attribute")
    raise Failure(f"{path} is {'not ' if hidden else ''}hidden {STEP_TIMEOUT} s after the button")


def main():
    zip_path, work = Path(sys.argv[1]), Path(sys.argv[2])
    hold_exe = Path(sys.argv[3]) if len(sys.argv) > 3 else None
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    session = Session(work)
    try:
        scenario(session, zip_path)
        if hold_exe is not None:
            encrypt_while_held(session, hold_exe)
    except (Failure, subprocess.TimeoutExpired) as error:
        session.screenshot("failure")
        log(f"FAILED: {error}")
        log(f"screenshots and logs: {work}")
        return 1
    finally:
        session.stop()
    # The prefix holds some 700 MB that Wine wrote. Removed, and everything flushed, so that a later test's flush of
    # the disk (the walk's syncfs after each batch) does not wait for this test's writes.
    shutil.rmtree(work / "prefix", ignore_errors=True)
    os.sync()
    log("encrypted, decrypted, hidden and shown through the window under Wine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
