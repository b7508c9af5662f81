#!/usr/bin/env python3
"""UDP request/response traffic for the benchmark captures, on loopback only.

  udptraffic.py echo ADDR PORT SECONDS
      an echo server: every datagram is sent back to its sender; it stops by itself after
      SECONDS, or when a datagram "stop" arrives.
  udptraffic.py exchange ADDR PORT FLOWS EXCHANGES
      FLOWS client sockets one after another (each a flow of its own port), each sending
      EXCHANGES requests of varied size and waiting for every answer.
  udptraffic.py dns ADDR QUERIES
      QUERIES DNS A queries for distinct names under bench.test, each from a new socket (a
      two-packet flow), each waiting for its answer.

Every wait has a timeout of one second, so a lost datagram costs a second, not a hang.
"""
import random
import socket
import struct
import sys
import time


def check_loopback(addr):
    if not addr.startswith("127."):
        sys.exit(f"udptraffic: {addr} is not a loopback address")


def echo(addr, port, seconds):
    check_loopback(addr)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    s.settimeout(0.5)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, peer = s.recvfrom(65535)
        except socket.timeout:
            continue
        if data == b"stop":
            break
        s.sendto(data, peer)


def exchange(addr, port, flows, exchanges):
    check_loopback(addr)
    rng = random.Random(7)
    lost = 0
    for _ in range(flows):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        s.connect((addr, port))
        for _ in range(exchanges):
            s.send(bytes(rng.choice((16, 48, 120, 400, 1100))))
            try:
                s.recv(65535)
            except socket.timeout:
                lost += 1
        s.close()
    if lost:
        print(f"udptraffic: {lost} answers lost", file=sys.stderr)


def dns_query(qid, name):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return header + qname + struct.pack(">HH", 1, 1)


def dns(addr, queries):
    check_loopback(addr)
    lost = 0
    for i in range(queries):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        s.connect((addr, 53))
        s.send(dns_query(i & 0xFFFF, f"h{i}.bench.test"))
        try:
            s.recv(4096)
        except socket.timeout:
            lost += 1
        s.close()
    if lost:
        print(f"udptraffic: {lost} DNS answers lost", file=sys.stderr)


def main(argv):
    if len(argv) == 5 and argv[1] == "echo":
        echo(argv[2], int(argv[3]), float(argv[4]))
    elif len(argv) == 6 and argv[1] == "exchange":
        exchange(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    elif len(argv) == 4 and argv[1] == "dns":
        dns(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
