#!/usr/bin/env python3
"""send_file.py FILE OUT: FILE's bytes into OUT (a named pipe) by sendfile, the pipe's buffer
raised to 1 MiB: the floor of feeding the analyser through a pipe (bench/pad_stream.sh)."""
import fcntl
import os
import sys

F_SETPIPE_SZ = 1031
out = os.open(sys.argv[2], os.O_WRONLY)
try:
    fcntl.fcntl(out, F_SETPIPE_SZ, 1 << 20)
except OSError:
    pass
fd = os.open(sys.argv[1], os.O_RDONLY)
size, at = os.fstat(fd).st_size, 0
while at < size:
    at += os.sendfile(out, fd, at, min(size - at, 1 << 30))
