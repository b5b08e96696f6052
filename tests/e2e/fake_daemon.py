#!/usr/bin/env python3
"""A scripted daemon for the client's end-to-end tests.

It speaks the daemon's greeting and handshake as a test wants it (modules,
listing, a login, refusals, odd greetings), then serves the module request by
running the real `zelbo --server` with the client's option words and relaying
the bytes both ways, as a daemon serving the module would.

Usage: fake_daemon.py CONFIG.json (--port-file FILE | --stdio)

CONFIG: {"zelbo": BINARY, "log": FILE,
         "greeting": TEXT (raw bytes sent first; default "@VAVOZA: 31.0\\n"),
         "motd": [LINES], "version": N (what the fake speaks, default 31),
         "modules": {NAME: {"path": DIR, "comment": TEXT, "users": {USER: PASS},
                            "challenges": N (login challenges sent, default 1),
                            "exit": true, "error": TEXT}}}
Every request (module line, login, argument words) is appended to LOG as one
JSON line.
"""
import base64
import hashlib
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys


def b64(data):
    return base64.b64encode(data).decode().rstrip("=")


class Conn:
    def __init__(self, rfd, wfd):
        self.rfd, self.wfd = rfd, wfd

    def write(self, data):
        if isinstance(data, str):
            data = data.encode()
        while data:
            n = os.write(self.wfd, data)
            data = data[n:]

    def read_until(self, end):
        out = b""
        while True:
            c = os.read(self.rfd, 1)
            if not c:
                return None
            if c == end:
                return out.decode(errors="replace").rstrip("\r")
            out += c

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            c = os.read(self.rfd, n - len(out))
            if not c:
                return None
            out += c
        return out


def record(cfg, entry):
    with open(cfg["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def relay(conn, child):
    """Copies the connection to the child's stdin and its stdout back."""
    to_child, from_child = child.stdin.fileno(), child.stdout.fileno()
    open_in = True
    while True:
        fds = [from_child] + ([conn.rfd] if open_in else [])
        ready, _, _ = select.select(fds, [], [])
        if from_child in ready:
            data = os.read(from_child, 65536)
            if not data:
                break
            conn.write(data)
        if open_in and conn.rfd in ready:
            data = os.read(conn.rfd, 65536)
            if not data:
                open_in = False
                child.stdin.close()
                continue
            try:
                os.write(to_child, data)
            except BrokenPipeError:
                open_in = False
    child.wait()


def serve(cfg, conn):
    version = cfg.get("version", 31)
    conn.write(cfg.get("greeting", "@VAVOZA: %d.0\n" % version))
    for line in cfg.get("motd", []):
        conn.write(line + "\n")
    if cfg.get("motd"):
        conn.write("\n")
    greeting = conn.read_until(b"\n")
    if greeting is None:
        return
    m = re.match(r"@VAVOZA: (\d+)", greeting)
    if not m:
        conn.write("@ERROR: protocol startup error\n")
        return
    settled = min(version, int(m.group(1)))
    name = conn.read_until(b"\n")
    if name is None:
        return
    entry = {"greeting": greeting, "module": name}
    modules = cfg.get("modules", {})
    if name == "" or name == "#list":
        record(cfg, entry)
        for mod, spec in modules.items():
            conn.write("%-15s\t%s\n" % (mod, spec.get("comment", "")))
        conn.write("@VAVOZA: EXIT\n")
        return
    spec = modules.get(name)
    if spec is None:
        record(cfg, entry)
        conn.write("@ERROR: Unknown module '%s'\n" % name)
        return
    if spec.get("exit"):
        record(cfg, entry)
        conn.write("@VAVOZA: EXIT\n")
        return
    if spec.get("error"):
        record(cfg, entry)
        conn.write(spec["error"] + "\n")
        return
    for _ in range(spec.get("challenges", 1) if spec.get("users") else 0):
        challenge = b64(hashlib.md5(os.urandom(32)).digest())
        conn.write("@VAVOZA: AUTHREQD %s\n" % challenge)
        reply = conn.read_until(b"\n")
        if reply is None:
            record(cfg, entry)
            return
        user, _, response = reply.partition(" ")
        entry["user"] = user
        password = spec["users"].get(user)
        good = password is not None and response == b64(
            hashlib.md5((password + challenge).encode()).digest())
        entry["auth"] = good
        if not good:
            record(cfg, entry)
            conn.write("@ERROR: auth failed on module %s\n" % name)
            return
    conn.write("@VAVOZA: OK\n")
    end = b"\0" if settled >= 30 else b"\n"
    words = []
    while True:
        w = conn.read_until(end)
        if w is None or w == "":
            break
        words.append(w)
    if "." not in words:
        # Protected arguments follow as NUL-ended words; the server gets
        # them on its command line instead, without the letter "s".
        protected = []
        while True:
            w = conn.read_until(b"\0")
            if w is None or w == "":
                break
            protected.append(w)
        entry["protected"] = protected
        for i, w in enumerate(words):
            if w.startswith("-") and not w.startswith("--"):
                head, dot, tail = w.partition("e.")
                words[i] = head.replace("s", "", 1) + dot + tail
                break
        words += protected[1:]
    entry["args"] = words
    record(cfg, entry)

    dot = words.index(".")
    paths = []
    for w in words[dot + 1:]:
        if w == name or w.startswith(name + "/"):
            w = spec["path"] + w[len(name):]
        paths.append(w)
    child = subprocess.Popen([cfg["zelbo"]] + words[:dot + 1] + paths,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    # The greeting settled the version: answer the server's own version
    # word here, as the client will not.
    if Conn(child.stdout.fileno(), -1).read_exact(4) is None:
        return
    os.write(child.stdin.fileno(), struct.pack("<i", settled))
    relay(conn, child)


def main():
    cfg = json.load(open(sys.argv[1]))
    if sys.argv[2] == "--stdio":
        serve(cfg, Conn(0, 1))
        return
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    tmp = sys.argv[3] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, sys.argv[3])
    while True:
        s, _ = srv.accept()
        if os.fork() == 0:
            srv.close()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            try:
                serve(cfg, Conn(s.fileno(), s.fileno()))
            finally:
                s.close()
                os._exit(0)
        s.close()


if __name__ == "__main__":
    main()
