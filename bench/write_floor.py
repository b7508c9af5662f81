#!/usr/bin/env python3
"""write_floor.py FILE DEST...: the floor of writing a log: FILE is read into memory, then
written to each DEST in 64 KiB writes (a DEST that is a regular file is made anew). Prints
"DEST seconds" per destination, the time of the writes (and the close) alone."""
import os
import sys
import time

CHUNK = 64 * 1024


def main(argv):
    with open(argv[1], "rb") as f:
        data = memoryview(f.read())
    for dest in argv[2:]:
        if dest != "/dev/null" and os.path.exists(dest):
            os.unlink(dest)
        fd = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        t0 = time.perf_counter()
        for at in range(0, len(data), CHUNK):
            chunk = data[at:at + CHUNK]
            while chunk:
                chunk = chunk[os.write(fd, chunk):]
        os.close(fd)
        print(f"{dest} {time.perf_counter() - t0:.4f}")
        if dest != "/dev/null":
            os.unlink(dest)


if __name__ == "__main__":
    main(sys.argv)
