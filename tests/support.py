"""Helpers for tests that start processes and servers."""

import contextlib
import os
import pickle
import pwd
import signal
import socket
import subprocess
import sys
import textwrap
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import grpc

from gpu_assigner import new_client

ROOT = Path(__file__).parent.parent

# Only a failing test waits this long.
PATIENCE = 120

# Another local user, for whom the tests' files are not meant.
OTHER_USER = pwd.getpwnam("nobody").pw_uid

# The ways in which another user could have swapped a job's checkpoint directory.
UNSAFE_DIRECTORIES = ["symbolic link", "foreign owner", "open top directory"]


def command(name):
    """The path of an installed command."""
    return str(Path(sys.executable).parent / name)


# The domain is reserved for names that never resolve.
UNRESOLVABLE_HOST = "nowhere.invalid"


def on_an_unresolvable_host(argv):
    """The command line that runs a command where the host's own name does not resolve."""
    rename = 'hostname "$0" && exec "$@"'
    return [
        "unshare",
        "--user",
        "--map-root-user",
        "--uts",
        "sh",
        "-c",
        rename,
        UNRESOLVABLE_HOST,
        *argv,
    ]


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


class Assigner:
    """A running `gpu_assigner_server`."""

    def __init__(self, process, port):
        self.process = process
        self.port = port
        self.address = f"127.0.0.1:{port}"

    def client(self, job_uuid=None):
        """A client for that job, or for a new one."""
        return new_client(job_uuid or str(uuid.uuid4()), "127.0.0.1", self.port)

    def pool_is_free(self):
        """Whether every GPU can be granted right now."""
        # One job for each GPU, since not every policy grants several at once.
        jobs = [self.client() for _ in self.client().GetAllInitialGPUDevices().gpu_devices]
        try:
            return all(job.AllocRequest(no_wait=True).assigned for job in jobs)
        finally:
            for job in jobs:
                job.DeleteJob()


@contextlib.contextmanager
def assigner(*arguments, env=None, program=None, stderr=None):
    """Runs `gpu_assigner_server`, or a program that runs it, on a free port. What it logs goes to
    our standard error, unless `stderr` says otherwise."""
    argv = [*(program or [command("gpu_assigner_server")]), "--port", 0, *arguments]
    with started(argv, env, stderr=stderr) as process:
        greeting = process.stdout.readline()
        assert greeting.startswith("listening on 127.0.0.1:"), "the server did not start"
        yield Assigner(process, int(greeting.rpartition(":")[2]))


def error_as_other_user(action):
    """The errno of what the action raises when another local user runs it, or 0."""
    pid = os.fork()
    if pid == 0:
        code = 255
        try:
            os.setgroups([])
            os.setgid(OTHER_USER)
            os.setuid(OTHER_USER)
            action()
            code = 0
        except OSError as error:
            code = error.errno
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


class _Payload:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (str(self.marker),)


def make_unsafe(kind, directory, marker):
    """Puts another user's checkpoint in a job's directory, in one of the ways in which they could
    have swapped it. Loading the checkpoint makes the marker. Returns the checkpoint's path."""
    planted = directory.with_name("planted") if kind == "symbolic link" else directory
    planted.mkdir(parents=True, exist_ok=True)
    checkpoint = planted / "checkpoint.bin"
    checkpoint.write_bytes(pickle.dumps(_Payload(marker)))
    if kind == "symbolic link":
        directory.rename(directory.with_name("moved"))
        directory.symlink_to(planted)
    elif kind == "foreign owner":
        for path in (directory, checkpoint):
            os.chown(path, OTHER_USER, OTHER_USER)
    else:
        directory.parent.chmod(0o777)
    return checkpoint
