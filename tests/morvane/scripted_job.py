"""A job with a minimal allocator. It runs each line of standard input, and answers with a line."""

import os
import select
import signal
import sys

from morvane.morvane import Morvane, ReleasePolicy  # noqa: F401


class Allocator(Morvane):
    def save_checkpoint(self):
        with open(f"{self.tmp_dir}/saves", "a") as file:
            file.write("x")

    def saves(self):
        path = f"{self.tmp_dir}/saves"
        return os.path.getsize(path) if os.path.exists(path) else 0

    def cleanup_device_resource(self):
        pass

    load_checkpoint = move_models_to_device = move_tensor_to_device = None


def linger_on_sigterm():
    """The job then takes its time to stop: it goes on until it is told to exit."""
    signal.signal(signal.SIGTERM, lambda *_: print("lingering"))


def next_line(file):
    # A blocking read would put off the handler of a signal that came just before it.
    while not select.select([file], [], [], 0.1)[0]:
        pass
    return file.readline()


job = Allocator()
begin, end = job.on_device_begin, job.on_device_end
print("started", job.last_gpu_id, job.job_status, job.saves())
# Unbuffered, so that the next run finds the lines that this one has not used.
with open(0, "rb", buffering=0) as commands:
    while command := next_line(commands):
        result = eval(command)
        print(job.last_gpu_id if result is None else result)
sys.exit()
