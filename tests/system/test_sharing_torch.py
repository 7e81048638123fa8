"""Many jobs with memory hints, run by the launcher, on fewer GPUs than jobs."""

import contextlib
import sys
from pathlib import Path

import gpu_emulator
import pytest
from support import PATIENCE, assigner, command, started, wait_until

HINTED_JOB = [sys.executable, Path(__file__).with_name("hinted_job.py")]
JOBS = 20


@pytest.mark.parametrize(("policy", "gpus"), [("caldry", "0"), ("ostrel", "0,1")])
def test_jobs_with_memory_hints_share_the_gpus_and_all_finish(machine, policy, gpus):
    # Room for several at once, but not for all.
    size = machine.memory * len(gpus.split(",")) // (JOBS // 2)
    with assigner("--scheduler", policy, "--gpus", gpus) as server, contextlib.ExitStack() as stack:
        launch = [command("dunmor"), "--", *HINTED_JOB, size]
        launchers = [
            stack.enter_context(started(launch, {"KIV_SERVER": server.address}))
            for _ in range(JOBS)
        ]
        for launcher in launchers:
            output, errors = launcher.communicate(timeout=PATIENCE)
            assert launcher.returncode == 0, errors
            assert output.splitlines()[-1].startswith("epoch 4:")
        wait_until(server.pool_is_free)


def test_jobs_that_keep_their_contexts_on_a_small_gpu_all_finish(tmp_path):
    # Three contexts fill most of the GPU, and jobs that wait for their next phase keep theirs.
    gib = 1 << 30
    machine = gpu_emulator.Machine(tmp_path / "small", gpus=2, memory=gib)
    hint = machine.context_memory + (100 << 20)
    with (
        machine.activate(),
        assigner("--scheduler", "caldry", "--gpus", "1") as server,
        contextlib.ExitStack() as stack,
    ):
        launch = [command("dunmor"), "--", *HINTED_JOB, hint]
        launchers = [
            stack.enter_context(started(launch, {"KIV_SERVER": server.address})) for _ in range(12)
        ]
        for launcher in launchers:
            output, errors = launcher.communicate(timeout=PATIENCE)
            assert launcher.returncode == 0, errors
            assert output.splitlines()[-1].startswith("epoch 4:")
        assert machine.processes(0) == []


KEEPS_ITS_CONTEXT = """
import signal, sys, torch
from gpu_assigner import new_client
job = new_client(sys.argv[1], "127.0.0.1", int(sys.argv[2]))
job.AllocRequest()
torch.ones(1 << 20, device="cuda").sum().item()
torch.cuda.empty_cache()
job.Release()
print("done", flush=True)
signal.pause()
"""


@pytest.mark.parametrize("policy", ["caldry", "ostrel"])
def test_a_process_that_gave_its_gpu_back_keeps_its_context_there(machine, policy):
    def fits(size):
        job = server.client()
        try:
            hint = {"hint_type": "measurement", "n_bytes": size}
            return bool(job.AllocRequest(hint, no_wait=True).gpu_info_list)
        finally:
            job.DeleteJob()

    with assigner("--scheduler", policy, "--gpus", "0") as server:
        argv = [sys.executable, "-c", KEEPS_ITS_CONTEXT, server.client().job_uuid, server.port]
        with started(argv) as process:
            assert process.stdout.readline() == "done\n"
            assert machine.memory_used(process.pid, 0) == machine.context_memory
            wait_until(lambda: not fits(machine.memory - machine.context_memory + 1))
            assert fits(machine.memory - machine.context_memory)
        wait_until(lambda: fits(machine.memory))
