#!/usr/bin/env python3
"""Captures what real programs write to a terminal, for the differential test of the screen model.

Each program runs on a pseudo-terminal of a fixed size with a scripted session of keystrokes; all
it writes goes to <program>-<cols>x<rows>.raw in this folder. Run once by hand (as root, with vim,
less, dialog, htop, pv and git installed); the files are committed and CI only reads them.

Usage: python3 capture.py
"""

import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import fcntl
import termios

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(80, 24), (132, 43), (50, 15)]


def run(argv, cols, rows, keys, cwd, settle=0.6, limit=8.0):
    """Runs argv on a new pseudo-terminal of cols x rows, types keys (each (delay, bytes)) and
    returns everything the program wrote until it exits."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        env = {"TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "HOME": cwd,
               "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "COLUMNS": str(cols), "LINES": str(rows)}
        os.execvpe(argv[0], argv, env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    os.kill(pid, signal.SIGWINCH)
    out = bytearray()
    exited = False
    start = time.monotonic()
    pending = list(keys)
    next_at = start + (pending[0][0] if pending else 0)
    while time.monotonic() - start < limit:
        timeout = max(0.0, next_at - time.monotonic()) if pending else 0.1
        ready, _, _ = select.select([fd], [], [], min(timeout, 0.1))
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
        if pending and time.monotonic() >= next_at:
            os.write(fd, pending.pop(0)[1])
            next_at = time.monotonic() + (pending[0][0] if pending else settle)
        if not exited:
            exited = os.waitpid(pid, os.WNOHANG)[0] != 0
        if exited and not ready:
            break
    if not exited:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(fd)
    return bytes(out)


def sh(cmd, cwd, env=None):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, env=env)


def prepare(root):
    """Makes a folder of files with plain, wide and emoji names, a small repository and a text."""
    files = os.path.join(root, "files")
    os.makedirs(os.path.join(files, "src"))
    for name in ["README.md", "main.cc", "世界.txt", "データ.csv", "👍🏽 thumbs.png", "🇯🇵 flag.txt",
                 "👨‍👩‍👧 family.json", "café.txt", "naïve.py", "run.sh", "archive.tar.gz"]:
        with open(os.path.join(files, name), "w") as f:
            f.write("x" * 100)
    os.chmod(os.path.join(files, "run.sh"), 0o755)
    os.symlink("main.cc", os.path.join(files, "link.cc"))
    sh("touch -h -d '2024-01-02 03:04:05' * src", files)

    repo = os.path.join(root, "repo")
    os.makedirs(repo)
    env = dict(os.environ, GIT_AUTHOR_NAME="Ada", GIT_AUTHOR_EMAIL="ada@example.test",
               GIT_COMMITTER_NAME="Ada", GIT_COMMITTER_EMAIL="ada@example.test",
               GIT_AUTHOR_DATE="2024-01-02T03:04:05Z", GIT_COMMITTER_DATE="2024-01-02T03:04:05Z")
    sh("git init -q -b main && git commit -q --allow-empty -m 'Start the project'", repo, env)
    for i in range(3):
        sh(f"git checkout -q -b topic{i} main && git commit -q --allow-empty -m 'Topic {i}: 世界 change ✓' "
           f"&& git checkout -q main && git commit -q --allow-empty -m 'Main work {i}' "
           f"&& git merge -q --no-ff -m 'Merge topic{i}' topic{i}", repo, env)

    text = os.path.join(root, "notes.txt")
    with open(text, "w") as f:
        for i in range(120):
            f.write(f"\x1b[3{i % 8}mline {i}\x1b[m: 日本語 text, e\u0301, 👍🏽 and a long tail " + "-" * (i % 90) + "\n")
    code = os.path.join(root, "main.c")
    with open(code, "w") as f:
        f.write("#include <stdio.h>\n\n/* 世界 */\nint main(void) {\n")
        for i in range(60):
            f.write(f"  printf(\"%d: caf\u00e9\\n\", {i});  // note {i}\n")
        f.write("  return 0;\n}\n")
    return files, repo, text, code


def main():
    root = tempfile.mkdtemp(prefix="capture-")
    try:
        files, repo, text, code = prepare(root)
        sessions = {
            "ls": (["ls", "--color=always", "-l", "--time-style=long-iso"], files, []),
            "lsgrid": (["ls", "--color=always", "-F"], files, []),
            "gitlog": (["git", "--no-pager", "log", "--graph", "--decorate", "--all", "--color=always",
                        "--format=%C(auto)%h%d %s %C(blue)%an"], repo, []),
            "vim": (["vim", "-u", "DEFAULTS", "-i", "NONE", "-N", code], root,
                    [(0.8, b"10jwwv3e"), (0.3, "\x1bo  /* 新しい ✓ line */\x1b".encode()), (0.3, b"G"),
                     (0.3, b"\x02"), (0.3, b":q!\r")]),
            "less": (["less", "-R", text], root, [(0.8, b" "), (0.4, b" "), (0.4, "/日本\r".encode()), (0.4, b"q")]),
            "dialog": (["dialog", "--title", "确认 Confirm", "--yesno",
                        "Delete 3 files?\n世界.txt\n👍🏽 thumbs.png", "10", "40"], root,
                       [(0.8, b"\t"), (0.4, b"\r")]),
            "htop": (["unshare", "--pid", "--fork", "--mount-proc", "htop", "-d", "5"], root,
                     [(1.5, b"t"), (0.8, b"q")]),
            "progress": (["sh", "-c", "head -c 600000 /dev/zero | pv -f -p -t -e -r -b -s 600000 -L 300000 "
                          ">/dev/null; printf 'done\\n'"], root, []),
        }
        for name, (argv, cwd, keys) in sessions.items():
            for cols, rows in SIZES:
                data = run(argv, cols, rows, keys, cwd)
                with open(os.path.join(HERE, f"{name}-{cols}x{rows}.raw"), "wb") as f:
                    f.write(data)
                print(f"{name} {cols}x{rows}: {len(data)} bytes")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
