#!/usr/bin/env python3
"""Small servers and clients of the broad lab that no Debian package gives in the shape the lab
needs. Standard library only; every client is bounded in count and in time.

Servers (run until killed):
    labnet.py form HOST PORT          HTTP/1.1: GET / a login page, POST /login always refuses,
                                      POST /upload reads and discards the body (keep-alive)
    labnet.py udp-echo HOST PORT      echoes every datagram
    labnet.py udp-sink HOST PORT      reads and drops every datagram
    labnet.py chat HOST PORT          TCP: echoes every line back, holds idle connections
    labnet.py tcp-sink HOST PORT      TCP: reads and drops everything (log shipping)
    labnet.py smtp-auth HOST PORT     SMTP submission that offers AUTH and refuses every login
    labnet.py db-server HOST PORT     a database's line protocol: a login, then queries each
                                      answered by rows and a summary line (keep-alive)

Clients:
    labnet.py kv redis|memcached HOST PORT SESSIONS COMMANDS DELAY_MS [PASSWORD]
    labnet.py udp-stream HOST PORT PACKETS SIZE INTERVAL_MS
    labnet.py voip HOST PORT SECONDS SIZE INTERVAL_MS
    labnet.py chat-client HOST PORT CONNECTIONS SECONDS MAX_GAP_S
    labnet.py typing SECONDS MAX_GAP_MS   (commands typed a key at a time on standard output)
    labnet.py connect-flood HOST PORT CONNECTIONS PARALLEL PATH
    labnet.py lines SECONDS MAX_SIZE MAX_GAP_MS  (log lines on standard output, now and then
                                      in bursts)
    labnet.py metrics HOST PORT SECONDS INTERVAL_MS  (statsd-like UDP pushes: a few datagrams
                                      every interval, from one socket)
    labnet.py pool HOST PORT CONNECTIONS SECONDS MAX_GAP_S [PASSWORD]  (a redis client's pool
                                      of idle connections: a PING or a GET now and then)
    labnet.py slow-drip HOST PORT[,PORT...] CONNECTIONS SECONDS MAX_GAP_S  (holds many
                                      connections open, each fed a byte or two now and then
                                      and never a whole command)
    labnet.py db HOST PORT SESSIONS QUERIES DELAY_MS  (database sessions: a login, then
                                      queries of drawn result sizes over the kept connection)
    labnet.py poller ROUNDS INTERVAL_S TARGET...  (a monitoring poller: every round checks
                                      every TARGET, HOST:PORT over TCP or HOST:PORT/dns over
                                      UDP, a few at once, then waits for the next round)
    labnet.py seed N                   (seeds the random draws of the command that follows)
"""

import random
import socket
import socketserver
import struct
import sys
import threading
import time

DEADLINE = time.monotonic() + 120  # no client runs longer than this


def pause(seconds):
    if time.monotonic() + seconds > DEADLINE:
        sys.exit(0)
    time.sleep(seconds)


# --- servers -----------------------------------------------------------------------------------

class Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


LOGIN_PAGE = (b"<html><body><form method=post action=/login>user <input name=user> password "
              b"<input name=pass type=password><input type=submit></form></body></html>\n")


# The page's style and script, as a real login page carries them (the size is drawn per server).
STYLE = b""


class FormHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.settimeout(30)
        try:
            while True:
                line = self.rfile.readline(4096)
                if not line:
                    return
                method, path = (line.split() + [b"", b""])[:2]
                length, close = 0, False
                while True:
                    h = self.rfile.readline(4096)
                    if h in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = h.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip() or 0)
                    if name.strip().lower() == b"connection" and b"close" in value.lower():
                        close = True
                left = length
                while left > 0:
                    chunk = self.rfile.read(min(left, 65536))
                    if not chunk:
                        return
                    left -= len(chunk)
                if method == b"POST" and path.startswith(b"/login"):
                    body = LOGIN_PAGE.replace(b"<form", b"<p>Login failed: wrong user or "
                                              b"password</p><form") + STYLE
                elif method == b"POST":
                    body = b"stored %d bytes\n" % length
                else:
                    body = LOGIN_PAGE
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                if close:
                    return
        except (OSError, ValueError):
            return


class ChatHandler(socketserver.StreamRequestHandler):
    def handle(self):
        self.connection.settimeout(120)
        try:
            for line in self.rfile:
                self.wfile.write(b"> " + line)
        except OSError:
            return


class SinkHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(120)
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            return


class SmtpAuthHandler(socketserver.StreamRequestHandler):
    """Closes the connection after three refused logins, as mail servers commonly do."""

    def handle(self):
        self.connection.settimeout(30)
        out = self.wfile.write
        refused = 0
        try:
            out(b"220 lab.test ESMTP ready\r\n")
            for line in self.rfile:
                if refused >= 3:
                    out(b"421 4.7.0 Too many failed logins\r\n")
                    return
                cmd = line.strip().upper()
                refused += cmd.startswith(b"AUTH")
                if cmd.startswith((b"EHLO", b"HELO")):
                    out(b"250-lab.test\r\n250-SIZE 10240000\r\n250-AUTH LOGIN PLAIN\r\n"
                        b"250 8BITMIME\r\n")
                elif cmd.startswith(b"AUTH LOGIN"):
                    if len(cmd.split()) < 3:
                        out(b"334 VXNlcm5hbWU6\r\n")
                        if not self.rfile.readline():
                            return
                    out(b"334 UGFzc3dvcmQ6\r\n")
                    if not self.rfile.readline():
                        return
                    out(b"535 5.7.8 Authentication credentials invalid\r\n")
                elif cmd.startswith(b"AUTH"):
                    if len(cmd.split()) < 3:
                        out(b"334 \r\n")
                        if not self.rfile.readline():
                            return
                    out(b"535 5.7.8 Authentication credentials invalid\r\n")
                elif cmd.startswith(b"QUIT"):
                    out(b"221 Bye\r\n")
                    return
                else:
                    out(b"250 OK\r\n")
        except OSError:
            return


class DbHandler(socketserver.StreamRequestHandler):
    """`LOGIN user` gets `OK`; every other line is a query `... LIMIT n` answered by n rows
    and `END n`; `QUIT` ends the session."""

    def handle(self):
        self.connection.settimeout(60)
        try:
            for line in self.rfile:
                words = line.split()
                if not words:
                    continue
                if words[0] == b"QUIT":
                    return
                if words[0] == b"LOGIN":
                    self.wfile.write(b"OK server 15.4 ready\n")
                    continue
                rows = int(words[-1]) if words[-1].isdigit() else 1
                out = b"".join(b"ROW %d|%s|%d\n" % (i, b"x" * (20 + i * 7 % 90), i * 31)
                               for i in range(min(rows, 5000)))
                self.wfile.write(out + b"END %d\n" % rows)
        except (OSError, ValueError):
            return


def serve_udp(host, port, echo):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    while True:
        data, peer = s.recvfrom(65535)
        if echo:
            s.sendto(data, peer)


# --- clients -----------------------------------------------------------------------------------

def run_threads(targets, stagger=0.0):
    """Starts a thread for each (function, arguments), up to stagger seconds apart, and waits
    for them all."""
    threads = [threading.Thread(target=f, args=args) for f, args in targets]
    for t in threads:
        t.start()
        if stagger:
            pause(random.uniform(0, stagger))
    for t in threads:
        t.join()


def redis_auth(s, f, password):
    s.sendall(b"*2\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n" % (len(password), password.encode()))
    f.readline()


def redis_get(s, f, key):
    s.sendall(b"*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n" % (len(key), key))
    head = f.readline()
    if head.startswith(b"$") and int(head[1:]) >= 0:
        f.read(int(head[1:]) + 2)


def kv(kind, host, port, sessions, commands, delay_ms, password=None):
    for _ in range(sessions):
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                f = s.makefile("rb")
                if kind == "redis" and password:
                    redis_auth(s, f, password)
                for _ in range(commands):
                    key = b"user:%d" % random.randrange(1000)
                    value = b"v" * random.randrange(1, 2000)
                    write = random.random() < 0.3
                    if kind == "redis":
                        if write:
                            s.sendall(b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n"
                                      % (len(key), key, len(value), value))
                            f.readline()
                        else:
                            redis_get(s, f, key)
                    else:
                        if write:
                            s.sendall(b"set %s 0 300 %d\r\n%s\r\n" % (key, len(value), value))
                            f.readline()
                        else:
                            s.sendall(b"get %s\r\n" % key)
                            while True:
                                line = f.readline()
                                if not line or line.startswith(b"END"):
                                    break
                    pause(random.uniform(0.2, 1.8) * delay_ms / 1000)
        except OSError:
            pass
        pause(random.uniform(0.1, 1.0))


def udp_stream(host, port, packets, size, interval_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(packets):
        s.sendto(bytes([i % 256]) * size, (host, port))
        pause(interval_ms / 1000 * random.uniform(0.9, 1.1))


def voip(host, port, seconds, size, interval_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(interval_ms / 1000)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendto(b"\x80" + bytes(size - 1), (host, port))
        try:
            s.recvfrom(65535)
        except OSError:
            pass
        pause(interval_ms / 1000 * random.uniform(0.5, 1.0))


def chat_client(host, port, connections, seconds, max_gap):
    def one():
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    words = " ".join(random.choice(["hi", "ok", "see", "the", "build",
                                                    "passed", "lunch", "later", "ping"])
                                     for _ in range(random.randrange(1, 12)))
                    s.sendall(words.encode() + b"\n")
                    s.recv(4096)
                    pause(random.uniform(0.2, max_gap))
        except OSError:
            pass
    run_threads([(one, ())] * connections, stagger=2)


def typing(seconds, max_gap_ms):
    commands = ["ls -la", "uptime", "cat /etc/hostname", "echo hello", "ps ax | head",
                "df -h | head -3", "date", "id", "uname -a", "ls /usr/bin | head -40"]
    end = time.monotonic() + seconds
    out = sys.stdout
    while time.monotonic() < end:
        for ch in random.choice(commands) + "\n":
            out.write(ch)
            out.flush()
            pause(random.uniform(0.03, max_gap_ms / 1000))
        pause(random.uniform(0.3, 2.0))
    out.write("exit\n")
    out.flush()
    pause(1)


def lines(seconds, max_size, max_gap_ms):
    """Log lines of an application: mostly one now and then, sometimes a burst."""
    words = ["GET", "/api/items", "200", "user", "login", "ok", "cache", "miss", "took", "ms",
             "worker", "started", "job", "queued", "retry", "warning", "disk", "at", "71%"]
    end = time.monotonic() + seconds
    out = sys.stdout
    n = 0
    while time.monotonic() < end:
        for _ in range(random.randrange(5, 30) if random.random() < 0.1 else 1):
            text = " ".join(random.choice(words) for _ in range(random.randrange(3, 60)))
            out.write(f"seq={n} " + text[:max_size] + "\n")
            n += 1
        out.flush()
        pause(random.expovariate(1.0) * max_gap_ms / 1000)


def metrics(host, port, seconds, interval_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    names = [f"app.{random.choice(['web', 'db', 'queue'])}.{m}" for m in
             ("requests", "errors", "latency", "heap", "threads", "gc")]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for name in random.sample(names, random.randrange(1, len(names) + 1)):
            kind = random.choice(["c", "g", "ms"])
            s.sendto(f"{name}:{random.randrange(1, 5000)}|{kind}".encode(), (host, port))
        pause(interval_ms / 1000 * random.uniform(0.95, 1.05))


def pool(host, port, connections, seconds, max_gap, password=None):
    def one():
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                f = s.makefile("rb")
                if password:
                    redis_auth(s, f, password)
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    pause(random.uniform(0.5, max_gap))
                    if random.random() < 0.7:
                        s.sendall(b"*1\r\n$4\r\nPING\r\n")
                        f.readline()
                    else:
                        redis_get(s, f, b"session:%d" % random.randrange(100))
        except OSError:
            pass
    run_threads([(one, ())] * connections)


def slow_drip(host, ports, connections, seconds, max_gap):
    """Ties up a service's connections: each is opened, then fed a byte or two of a command
    line that never ends, until the server gives up on it or the time is over."""
    starts = [b"EHLO ", b"USER ", b"SSH-2.0-", b"*3\r\n$3\r\nSET\r\n$9", b"GET / HTTP/1.1\r\nX-"]
    end = time.monotonic() + seconds

    def one(port):
        try:
            with socket.create_connection((host, port), timeout=10) as s:
                s.settimeout(0.01)
                s.sendall(random.choice(starts))
                while time.monotonic() < end:
                    pause(random.uniform(0.5, max_gap))
                    s.sendall(bytes(random.choice(b"abcdefghijklmnopqrstuvwxyz")
                                    for _ in range(random.randrange(1, 3))))
                    try:
                        if s.recv(4096) == b"":
                            return  # the server closed it
                    except socket.timeout:
                        pass
        except OSError:
            pass
    run_threads([(one, (random.choice(ports),)) for _ in range(connections)], stagger=0.2)


def db(host, port, sessions, queries, delay_ms):
    tables = ["orders", "users", "items", "events", "stock", "audit"]
    for _ in range(sessions):
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                f = s.makefile("rb")
                s.sendall(b"LOGIN app%d\n" % random.randrange(10))
                f.readline()
                for _ in range(random.randrange(1, queries + 1)):
                    rows = random.choice([1, 1, 1, 5, 20, 100, random.randrange(1, 2000)])
                    s.sendall(b"SELECT * FROM %s WHERE id > %d LIMIT %d\n"
                              % (random.choice(tables).encode(), random.randrange(10**6), rows))
                    while not f.readline().startswith(b"END"):
                        pass
                    pause(random.uniform(0.2, 1.8) * delay_ms / 1000)
                s.sendall(b"QUIT\n")
        except OSError:
            pass
        pause(random.uniform(0.2, 3.0))


def poll_one(target):
    """One check of a poller: a TCP connect (a request or a look at the banner, then close),
    or a DNS query over UDP."""
    address, _, rest = target.rpartition(":")
    port, _, kind = rest.partition("/")
    try:
        if kind == "dns":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(1)
                query = (struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
                         + b"\x04poll\x03lab\x04test\x00" + struct.pack(">HH", 1, 1))
                s.sendto(query, (address, int(port)))
                s.recvfrom(4096)
            return
        with socket.create_connection((address, int(port)), timeout=2) as s:
            s.settimeout(0.5)
            if port in ("80", "8000", "8080", "8081"):
                s.sendall(b"HEAD / HTTP/1.0\r\nHost: %s\r\n\r\n" % address.encode())
            s.recv(4096)
    except OSError:
        pass  # a down service is what a poller reports, not its own failure


def poller(rounds, interval, targets):
    for _ in range(rounds):
        started = time.monotonic()
        todo = iter(targets)
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    target = next(todo, None)
                if target is None:
                    return
                poll_one(target)
        run_threads([(worker, ())] * random.randrange(1, 5))
        pause(max(0.0, interval * random.uniform(0.9, 1.1) - (time.monotonic() - started)))


def connect_flood(host, port, connections, parallel, path):
    request = b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path.encode(),
                                                                             host.encode())
    left = [connections]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] <= 0 or time.monotonic() > DEADLINE:
                    return
                left[0] -= 1
            try:
                with socket.create_connection((host, port), timeout=3) as s:
                    s.sendall(request)
                    while s.recv(65536):
                        pass
            except OSError:
                pass
    run_threads([(worker, ())] * parallel)


def main(argv):
    if len(argv) >= 2 and argv[0] == "seed":
        random.seed(int(argv[1]))
        argv = argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, a = argv[0], argv[1:]
    if cmd == "form":
        global STYLE
        STYLE = b"<style>" + b"p { margin: 0 }\n" * random.randrange(200, 800) + b"</style>\n"
        Threaded((a[0], int(a[1])), FormHandler).serve_forever()
    elif cmd == "chat":
        Threaded((a[0], int(a[1])), ChatHandler).serve_forever()
    elif cmd == "tcp-sink":
        Threaded((a[0], int(a[1])), SinkHandler).serve_forever()
    elif cmd == "smtp-auth":
        Threaded((a[0], int(a[1])), SmtpAuthHandler).serve_forever()
    elif cmd == "db-server":
        Threaded((a[0], int(a[1])), DbHandler).serve_forever()
    elif cmd == "db":
        db(a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]))
    elif cmd == "poller":
        poller(int(a[0]), float(a[1]), a[2:])
    elif cmd == "lines":
        lines(float(a[0]), int(a[1]), float(a[2]))
    elif cmd == "metrics":
        metrics(a[0], int(a[1]), float(a[2]), float(a[3]))
    elif cmd == "pool":
        pool(a[0], int(a[1]), int(a[2]), float(a[3]), float(a[4]), a[5] if len(a) > 5 else None)
    elif cmd in ("udp-echo", "udp-sink"):
        serve_udp(a[0], int(a[1]), cmd == "udp-echo")
    elif cmd == "kv":
        kv(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), float(a[5]), a[6] if len(a) > 6 else None)
    elif cmd == "udp-stream":
        udp_stream(a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]))
    elif cmd == "voip":
        voip(a[0], int(a[1]), float(a[2]), int(a[3]), float(a[4]))
    elif cmd == "chat-client":
        chat_client(a[0], int(a[1]), int(a[2]), float(a[3]), float(a[4]))
    elif cmd == "typing":
        typing(float(a[0]), float(a[1]))
    elif cmd == "slow-drip":
        slow_drip(a[0], [int(p) for p in a[1].split(",")], int(a[2]), float(a[3]), float(a[4]))
    elif cmd == "connect-flood":
        connect_flood(a[0], int(a[1]), int(a[2]), int(a[3]), a[4])
    else:
        print(f"labnet.py: unknown command {cmd}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
