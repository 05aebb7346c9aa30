#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What qz-pwr-mgmt does outside its process in the sandbox, recorded.

  recorder.py serve SOCKET SYSLOG_LOG EFFECTS_LOG ACK CALLS ATTRIBUTE...
  recorder.py barrier SOCKET ACK N

`serve` binds a datagram socket at SOCKET (the sandbox's /dev/log) and
appends every syslog record it receives to SYSLOG_LOG, one a line.

It also keeps the journal of effects: the programs run and the attributes
written, in the order they happened.  The stand-in programs append one line
each to the FIFO CALLS.  The attributes that the utility only writes are
FIFOs too, so a second write cannot replace the first one before anybody
looked, as it would in a plain file; the others (the governor, the wake-up
attributes, the sleep states) are plain files, since the utility reads them.
`serve` holds every FIFO open for reading and writing, so a writer never
blocks for want of a reader, and watches every path with inotify: the
kernel queues one open and one close-after-write event per write, in the
order of the writes across all the files.  (The open events are there so
that two writes in a row to one file are never merged into one event.)

`barrier` sends the datagram "qz-sandbox-barrier N" and waits until `serve`
has answered it by writing N to ACK.  Datagrams arrive in order and the
utility has exited by then, so its records are all in SYSLOG_LOG, its
events all queued and its lines all in the FIFOs.  On the barrier `serve`
reads the events, pairs each close-after-write with the next line of that
file, and appends to EFFECTS_LOG, in event order:

  run PROGRAM ARGUMENTS      a line of CALLS
  write PATH: VALUE          a line written to an attribute

A write that cannot be told apart (text without its newline, a file written
more often or less often than it holds lines, a plain file written twice
since the last barrier) is logged as "write PATH: ?" with what the file
holds, so it can never match an expected journal by accident.
"""
import ctypes
import os
import socket
import stat
import struct
import sys
import time

BARRIER = b"qz-sandbox-barrier "
IN_CLOSE_WRITE = 0x08
IN_OPEN = 0x20
IN_Q_OVERFLOW = 0x4000
EVENT = struct.Struct("iIII")


class Journal:
    def __init__(self, calls, attributes):
        libc = ctypes.CDLL(None, use_errno=True)
        self.paths = [calls] + attributes
        self.calls = calls
        self.fifo = {}
        for path in self.paths:
            if stat.S_ISFIFO(os.stat(path).st_mode):
                self.fifo[path] = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        # Watches come after our own opens, so these are not journalled.
        self.inotify = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.inotify < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.path_of = {}
        for path in self.paths:
            wd = libc.inotify_add_watch(self.inotify, path.encode(), IN_OPEN | IN_CLOSE_WRITE)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch", path)
            self.path_of[wd] = path

    def events(self):
        """The paths closed after a write since the last call, in order."""
        closed = []
        while True:
            try:
                buf = os.read(self.inotify, 65536)
            except BlockingIOError:
                return closed
            off = 0
            while off < len(buf):
                wd, mask, _cookie, name_len = EVENT.unpack_from(buf, off)
                off += EVENT.size + name_len
                if mask & IN_Q_OVERFLOW:
                    closed.append(None)
                elif mask & IN_CLOSE_WRITE:
                    closed.append(self.path_of[wd])

    def read_fifo(self, fd):
        data = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return data
            if not chunk:
                return data
            data += chunk

    def entries(self):
        closed = self.events()
        count = {}
        for path in closed:
            count[path] = count.get(path, 0) + 1
        lines = {}
        for path in count:
            if path is None:
                continue
            if path in self.fifo:
                data = self.read_fifo(self.fifo[path])
            else:
                # Bounded: a scenario may bind a device over an attribute
                # (/dev/full reads as endless NULs).
                with open(path, "rb") as f:
                    data = f.read(4096)
            split = data.splitlines(keepends=True)
            whole = all(line.endswith(b"\n") for line in split)
            if path in self.fifo and whole and len(split) == count[path]:
                lines[path] = [line[:-1] for line in split]
            elif path not in self.fifo and whole and len(split) == 1 and count[path] == 1:
                lines[path] = [split[0][:-1]]
            else:
                lines[path] = [b"? " + repr(data).encode()] + [None] * (count[path] - 1)
        out = []
        for path in closed:
            if path is None:
                out.append(b"recorder: inotify queue overflow, events lost")
                continue
            line = lines[path].pop(0)
            if line is None:
                continue
            if path == self.calls:
                out.append(b"run " + line)
            else:
                out.append(b"write " + path.encode() + b": " + line)
        return out


def serve(sock_path, syslog_log, effects_log, ack_path, calls, attributes):
    journal = Journal(calls, attributes)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    with open(syslog_log, "ab", buffering=0) as slog, open(effects_log, "ab", buffering=0) as elog:
        while True:
            data = sock.recv(65536)
            if data.startswith(BARRIER):
                for entry in journal.entries():
                    elog.write(entry + b"\n")
                tmp = ack_path + ".tmp"
                with open(tmp, "wb") as ack:
                    ack.write(data[len(BARRIER):])
                os.replace(tmp, ack_path)
            else:
                # A record never holds a newline of its own; one at the end
                # would be the sender's, and is kept visible.
                slog.write(data.replace(b"\n", b"\\n") + b"\n")


def barrier(sock_path, ack_path, n):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    deadline = time.monotonic() + 10
    sent = False
    while time.monotonic() < deadline:
        if not sent:
            # The first barrier may come before `serve` has bound the socket.
            try:
                sock.sendto(BARRIER + n.encode(), sock_path)
                sent = True
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.01)
                continue
        try:
            with open(ack_path, "rb") as ack:
                if ack.read() == n.encode():
                    return 0
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    print(f"recorder: no answer to barrier {n} within 10 s", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) >= 7 and argv[1] == "serve":
        serve(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7:])
        return 0
    if len(argv) == 5 and argv[1] == "barrier":
        return barrier(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
