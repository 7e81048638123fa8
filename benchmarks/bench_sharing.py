"""Four PyTorch jobs that each need the GPU a quarter of the time share one.

The clock starts once all have loaded PyTorch, and stops at the end of the last phase.
"""

import contextlib
import tempfile

import gpu_emulator
from measure import report, seconds
from support import assigner, command, python, started

JOBS, ROUNDS, GPU_SECONDS = 4, 5, 0.25
CPU_SECONDS = (JOBS - 1) * GPU_SECONDS

JOB = python(f"""
    import sys, time, torch
    from morvane.pytorch import PyTorchMorvane
    # The emulator copies with PyTorch's thread pool, and four such pools would fight for the cores.
    torch.set_num_threads(1)
    allocator = PyTorchMorvane(torch.nn.Linear(256, 256), device="cuda")
    print("ready", flush=True)
    while sys.stdin.readline():
        for _ in range({ROUNDS}):
            time.sleep({CPU_SECONDS})
            allocator.on_device_begin()
            time.sleep({GPU_SECONDS})
            allocator.on_device_end()
        print("done", flush=True)
""")


def run_together(jobs):
    for job in jobs:
        print(file=job.stdin, flush=True)
    for job in jobs:
        assert job.stdout.readline() == "done\n"


with contextlib.ExitStack() as stack:
    folder = stack.enter_context(tempfile.TemporaryDirectory())
    stack.enter_context(gpu_emulator.Machine(folder, gpus=1).activate())
    settings = {
        "KIV_SERVER": stack.enter_context(assigner()).address,
        "KIV_CHECKPOINTS_TOPDIR": folder,
    }
    launch = [command("dunmor"), "--", *JOB]
    jobs = [stack.enter_context(started(launch, settings, stdin=-1)) for _ in range(JOBS)]
    for job in jobs:
        assert job.stdout.readline() == "ready\n"
    shared = seconds(lambda: run_together(jobs))
    in_turn = sum(seconds(lambda job=job: run_together([job])) for job in jobs)

# The GPU is idle until the first job wants it, and never again.
ideal = CPU_SECONDS + JOBS * ROUNDS * GPU_SECONDS
report("four jobs on one GPU", shared, "the ideal schedule", ideal, target=1.1)
report("the same jobs one at a time", in_turn, "sharing", shared)
