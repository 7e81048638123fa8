"""What the launcher adds to a job's start, and the history decorator to a call."""

import functools
import os
import subprocess
import sys
import tempfile

import gpu_emulator
from measure import medians, report, seconds
from morvane.history import record_history
from support import assigner, command


def process_time(*argv):
    return lambda: seconds(lambda: subprocess.run(argv, check=True))


def pass_through(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    return wrapper


def call_time(decorator):
    operation = decorator(lambda self, value: value)
    return lambda: seconds(lambda: operation(None, 1), repeat=100_000)


os.environ.pop("KIV_HISTORY_PATH", None)
# A job's environment can be long, and a scan of it on each call would show.
os.environ.update({f"BENCHMARK_VARIABLE_{index}": "value" for index in range(1000)})
recorded, plain = medians(call_time(record_history), call_time(pass_through))
report("call through record_history", recorded, "a Python decorator", plain, target=1)

with (
    tempfile.TemporaryDirectory() as folder,
    gpu_emulator.Machine(folder).activate(),
    assigner() as server,
):
    os.environ.update(
        KIV_SERVER=server.address, KIV_LOG_LEVEL="ERROR", KIV_CHECKPOINTS_TOPDIR=folder
    )
    launch, baseline = medians(
        process_time(command("dunmor"), "--", "true"),
        process_time(sys.executable, "-c", "import grpc"),
    )
report("dunmor -- true", launch, "importing grpc", baseline, target=1.5)
