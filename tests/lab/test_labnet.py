#!/usr/bin/env python3
"""Tests of the broad lab's small servers and clients (lab/tools/labnet.py), on the loopback.

The lab's brute-force and slow-attack families depend on how these behave: the submission
port must offer AUTH, refuse every login and drop the connection after three refusals, as a
mail server does; a slow-drip connection must end when its server gives up on it.
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LABNET = os.path.join(os.path.dirname(os.path.dirname(HERE)), "lab", "tools", "labnet.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """labnet.py serving on a loopback port while the block runs."""

    def __init__(self, kind):
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, LABNET, kind, "127.0.0.1", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def __enter__(self):
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.proc.kill()
        raise AssertionError(f"labnet.py server on {self.port} did not start: "
                             f"{self.proc.stderr.read().decode()}")

    def __exit__(self, *_):
        self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


class SmtpAuthTest(unittest.TestCase):
    def dialog(self, lines):
        """Sends each line after reading the server's answer; returns the answers, then what
        the server sends after the last one (b"" when it has closed the connection)."""
        with Server("smtp-auth") as srv, \
                socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
            f = s.makefile("rb")
            answers = [f.readline()]
            for line in lines:
                s.sendall(line + b"\r\n")
                answer = last = f.readline()
                while last[3:4] == b"-":  # a multi-line answer goes on
                    last = f.readline()
                    answer += last
                answers.append(answer)
            answers.append(f.readline())
            return answers

    def test_login_is_offered_refused_and_cut_off_after_three(self):
        tries = [b"AUTH LOGIN", b"dXNlcg==", b"cGFzcw=="] * 3 + [b"AUTH PLAIN AHUAcA=="]
        answers = self.dialog([b"EHLO client"] + tries)
        self.assertTrue(answers[0].startswith(b"220 "))
        self.assertIn(b"250-AUTH LOGIN PLAIN", answers[1])
        for i in range(3):
            self.assertEqual([a[:4] for a in answers[2 + 3 * i:5 + 3 * i]],
                             [b"334 ", b"334 ", b"535 "], i)
        self.assertTrue(answers[11].startswith(b"421 "), answers[11])
        self.assertEqual(answers[12], b"")

    def test_other_commands_and_quit(self):
        answers = self.dialog([b"HELO client", b"AUTH PLAIN AHUAcA==", b"NOOP", b"QUIT"])
        self.assertEqual([a[:4] for a in answers],
                         [b"220 ", b"250-", b"535 ", b"250 ", b"221 ", b""])


class DbTest(unittest.TestCase):
    def test_a_session_gets_its_rows_and_the_client_runs_against_the_server(self):
        with Server("db-server") as srv:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=5) as s:
                f = s.makefile("rb")
                s.sendall(b"LOGIN app1\n")
                self.assertTrue(f.readline().startswith(b"OK"))
                for rows in (1, 3, 0):
                    s.sendall(b"SELECT * FROM items LIMIT %d\n" % rows)
                    answer = [f.readline() for _ in range(rows + 1)]
                    self.assertTrue(all(a.startswith(b"ROW ") for a in answer[:-1]), answer)
                    self.assertEqual(answer[-1], b"END %d\n" % rows)
                s.sendall(b"QUIT\n")
                self.assertEqual(f.readline(), b"")  # the server ends the session
            client = subprocess.run([sys.executable, LABNET, "seed", "5", "db", "127.0.0.1",
                                     str(srv.port), "2", "3", "10"], capture_output=True,
                                    timeout=60)
        self.assertEqual((client.returncode, client.stderr), (0, b""))


class PollerTest(unittest.TestCase):
    def test_every_target_is_checked_every_round_and_a_down_one_does_not_stop_it(self):
        accepted = []
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            listener.settimeout(10)
            up, down = listener.getsockname()[1], free_port()

            def serve():
                for _ in range(3):
                    conn, _ = listener.accept()
                    accepted.append(conn.recv(100))
                    conn.close()
            server = threading.Thread(target=serve)
            server.start()
            proc = subprocess.run([sys.executable, LABNET, "seed", "1", "poller", "3", "0.2",
                                   f"127.0.0.1:{up}", f"127.0.0.1:{down}"],
                                  capture_output=True, timeout=60)
            server.join(10)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(accepted, [b""] * 3)  # a look at the banner: the poller sends nothing


class SlowDripTest(unittest.TestCase):
    def test_connections_are_fed_bytes_and_end_when_the_server_closes(self):
        received = []
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]

            def serve():
                for _ in range(2):
                    conn, _ = listener.accept()
                    with conn:
                        chunks = []
                        while len(chunks) < 3:  # the start of a command, then two drips
                            chunk = conn.recv(100)
                            if not chunk:
                                break
                            chunks.append(chunk)
                        received.append(chunks)
            server = threading.Thread(target=serve)
            server.start()
            started = time.monotonic()
            proc = subprocess.run([sys.executable, LABNET, "seed", "3", "slow-drip", "127.0.0.1",
                                   str(port), "2", "30", "0.6"], capture_output=True, timeout=60)
            server.join(5)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())
        self.assertEqual(len(received), 2)
        for chunks in received:
            self.assertEqual(len(chunks), 3, chunks)
            for drip in chunks[1:]:
                self.assertTrue(1 <= len(drip) <= 2 and drip.isalpha(), chunks)
        self.assertLess(time.monotonic() - started, 25)  # ended with its server, not its time


if __name__ == "__main__":
    unittest.main(verbosity=2)
