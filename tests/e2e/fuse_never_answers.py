#!/usr/bin/env python3
"""A FUSE file system that never answers, as a network mount whose server
has gone away: it mounts itself at the given folder, answers the kernel's
handshake (FUSE_INIT) and then reads no more requests. Every call on a path
below the folder then waits; since the request was never read, a fatal
signal still ends the caller, as it does on a dead NFS server. When this
program ends, the waiting calls fail ("Transport endpoint is not connected").

    fuse_never_answers.py <mount point>

Prints "mounted" once the handshake is answered and then waits for SIGTERM.
Needs root (mount(2)); run it in a private mount namespace.
"""

import ctypes
import os
import signal
import struct
import sys

FUSE_INIT = 26
IN_HEADER = struct.Struct("<IIQQIIII")  # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique
# major, minor, max_readahead, flags, max_background, congestion_threshold,
# max_write, time_gran, max_pages, map_alignment, flags2, 7 unused words
INIT_OUT = struct.Struct("<IIIIHHIIHHI7I")


def main(mount_point):
    fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
    if libc.mount(b"never-answers", mount_point.encode(), b"fuse", 0, options.encode()) != 0:
        error = ctypes.get_errno()
        sys.exit("mount %s: %s" % (mount_point, os.strerror(error)))
    request = os.read(fd, 1 << 20)
    length, opcode, unique, _, _, _, _, _ = IN_HEADER.unpack_from(request)
    if opcode != FUSE_INIT:
        sys.exit("expected FUSE_INIT, got opcode %d" % opcode)
    major, minor, readahead, _ = struct.unpack_from("<IIII", request, IN_HEADER.size)
    body = INIT_OUT.pack(7, min(minor, 31), readahead, 0, 0, 0, 1 << 16, 1, 0, 0, 0, *([0] * 7))
    os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), 0, unique) + body)
    print("mounted", flush=True)
    # From here on no request is read: every caller waits.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        signal.pause()


if __name__ == "__main__":
    main(sys.argv[1])
