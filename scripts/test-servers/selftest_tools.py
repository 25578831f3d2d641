"""Helpers shared by selftest.py and selftest_session.py: running a fixture
as a child process, reading its stdout line by line, and the check runner
with its report."""

import os
import re
import selectors
import signal
import socket
import subprocess
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class ScriptProcess:
    """A script of this folder run with PYTHON; stdout is a pipe, stderr goes
    to a file that stderr() reads back."""

    def __init__(self, argv):
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PYTHON] + argv, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log)

    def read_line(self, timeout):
        """The next stdout line, newline included. Reads byte by byte so that
        nothing after the line is taken from the pipe. Raises TimeoutError or
        EOFError, each carrying what was read so far."""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise TimeoutError(line)
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                raise EOFError(line)
            line += chunk
        return line

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


class ServerProcess(ScriptProcess):
    """A test server that announces its port with "READY <port>"; as a context
    manager it is stopped on leaving."""

    def __init__(self, argv):
        super().__init__(argv)
        self.port = self._wait_ready(5.0)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def _wait_ready(self, timeout):
        try:
            line = self.read_line(timeout)
        except TimeoutError:
            self.kill()
            raise AssertionError(f"no READY line within {timeout}s") from None
        except EOFError:
            self.kill()
            raise AssertionError(f"server exited before READY: {self.stderr()}") from None
        m = re.fullmatch(rb"READY (\d+)\n", line)
        assert m, f"bad READY line {line!r}"
        port = int(m.group(1))
        assert port > 0
        return port

    def stop(self):
        """SIGTERM must end the server promptly with status 0."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(3)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("server ignored SIGTERM")
        rest = self.proc.stdout.read()
        self.proc.stdout.close()
        assert rc == 0, f"exit status {rc}: {self.stderr()}"
        assert rest == b"", f"stdout after READY: {rest!r}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Runner:
    """Runs checks, reports each as "ok"/"FAIL" and sums up at the end."""

    def __init__(self):
        self.started = time.monotonic()
        self.failures = []

    def elapsed(self):
        return time.monotonic() - self.started

    def run(self, name, fn, *args):
        t0 = time.monotonic()
        try:
            fn(*args)
            print(f"ok   {name} ({time.monotonic() - t0:.2f}s)", flush=True)
            return True
        except Exception:
            self.failures.append(name)
            print(f"FAIL {name}\n{traceback.format_exc()}", flush=True)
            for srv in args:
                if isinstance(srv, ServerProcess):
                    print(f"--- server log ---\n{srv.stderr()}", flush=True)
            return False

    def run_all(self, namespace, prefix, *args, skip=()):
        """Runs the functions of namespace whose names start with prefix (and
        none of skip), in name order."""
        for name, fn in sorted(namespace.items()):
            if name.startswith(prefix) and not name.startswith(tuple(skip)):
                self.run(name, fn, *args)

    def finish(self, budget):
        """Prints the summary; returns the exit status."""
        elapsed = self.elapsed()
        if elapsed > budget:
            self.failures.append(f"took {elapsed:.1f}s")
        print(f"{'FAILED: ' + ', '.join(self.failures) if self.failures else 'all passed'} in {elapsed:.1f}s")
        return 1 if self.failures else 0
