"""Works for some phases, checks in each that its GPU is its alone, and prints the result.

Usage: checked_job.py plain|pytorch DEVICE FOLDER

A process that has given its GPU back may keep its context there, whose size in bytes is in
CHECKED_CONTEXT_MEMORY.
"""

import fcntl
import json
import os
import sys
import time
from pathlib import Path

import pynvml
from morvane.morvane import Morvane

PHASES = 6
CONTEXT_MEMORY = int(os.environ["CHECKED_CONTEXT_MEMORY"])
kind, device, folder = sys.argv[1:]


class PlainAllocator(Morvane):
    def save_checkpoint(self):
        Path(self.tmp_dir, "state").write_text(json.dumps(self.state_dict))

    def load_checkpoint(self):
        if (path := Path(self.tmp_dir, "state")).exists():
            self.update_state_dict(**json.loads(path.read_text()))

    def cleanup_device_resource(self):
        pass

    move_models_to_device = move_tensor_to_device = None


def occupy(gpu):
    """The lock dies with its process, just as a process's hold on a GPU does."""
    with open(Path(folder, gpu), "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            time.sleep(0.1)
            users = pynvml.nvmlDeviceGetComputeRunningProcesses(
                pynvml.nvmlDeviceGetHandleByUUID(gpu)
            )
            is_alone = all(
                user.pid == os.getpid() or user.usedGpuMemory <= CONTEXT_MEMORY for user in users
            )
        except BlockingIOError:
            is_alone = False
        if not is_alone:
            Path(folder, f"intruder-{os.getpid()}").touch()


pynvml.nvmlInit()
if kind == "plain":
    allocator = PlainAllocator(device=device)
else:
    import torch
    from morvane.pytorch import PyTorchMorvane

    allocator = PyTorchMorvane(torch.nn.Linear(8, 8), device=device)

allocator.load_checkpoint()
done = allocator.state_dict.get("done", [])
print(os.getpid())
for phase in range(len(done), PHASES):
    allocator.on_device_begin()
    if allocator.last_gpu_id != "cpu":
        occupy(allocator.last_gpu_id)
    done.append(phase)
    allocator.update_state_dict(done=done)
    allocator.on_device_end()
    time.sleep(0.1)
allocator.finalize()
print("result", done)
