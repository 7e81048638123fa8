"""Helpers for tests that start processes and servers."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import grpc

ROOT = Path(__file__).parent.parent

# Only a failing test waits this long.
PATIENCE = 120


def command(name):
    """The path of an installed command."""
    return str(Path(sys.executable).parent / name)


def python(code):
    """The command line that runs a piece of Python."""
    return [sys.executable, "-c", textwrap.dedent(code)]


@contextlib.contextmanager
def started(argv, env=None, **options):
    """A process with piped output. On the way out, it and its process group are killed."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True, **options}
    with subprocess.Popen(
        [str(part) for part in argv],
        env={**os.environ, **(env or {})},
        start_new_session=True,
        **options,
    ) as process:
        try:
            yield process
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)


def run(argv, env=None, status=0, **options):
    """Runs a command to its end and checks its exit status, unless that is given as None."""
    with started(argv, env, **options) as process:
        stdout, stderr = process.communicate(timeout=PATIENCE)
    assert status in (None, process.returncode), f"status {process.returncode}\n{stdout}\n{stderr}"
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def wait_until(condition, timeout=PATIENCE):
    """Polls until the condition gives a true value, and returns that."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        assert time.monotonic() < deadline, f"still waiting for {condition}"
        time.sleep(0.01)
    return value


@contextlib.contextmanager
def closed_port():
    """A loopback port that refuses connections, and that nothing else can take meanwhile."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@contextlib.contextmanager
def serving(servicer, register):
    """An in-process gRPC server. Yields its port."""
    with ThreadPoolExecutor(8) as pool:
        server = grpc.server(pool)
        register(servicer, server)
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        try:
            yield port
        finally:
            server.stop(0).wait()
