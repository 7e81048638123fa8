"""Many jobs with memory hints, run by the launcher, on fewer GPUs than jobs."""

import contextlib
import sys
from pathlib import Path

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
