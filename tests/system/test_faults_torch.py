"""Jobs of every kind on two GPUs, while they and their launchers are interrupted and killed."""

import contextlib
import os
import random
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from support import PATIENCE, command, python, started, wait_until

CHECKED_JOB = [sys.executable, Path(__file__).with_name("checked_job.py")]
UNCHANGED_PROGRAM = python("""
    import os, time, torch
    print(os.getpid())
    done = torch.tensor([0], device="cuda")
    for phase in range(1, 6):
        done = torch.cat([done, done[-1:] + 1])
        time.sleep(3.5 if phase == 3 else 0.1)  # Long enough to lose the GPU.
    print("result", done.tolist())
""")[-1]
RESULT = "result [0, 1, 2, 3, 4, 5]"
STATUSES = {
    "launcher": {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGKILL: -9},
    "job": {signal.SIGINT: 254, signal.SIGTERM: 241, signal.SIGKILL: 247},
}


@pytest.fixture(autouse=True)
def kept_context(machine, monkeypatch):
    monkeypatch.setenv("CHECKED_CONTEXT_MEMORY", str(machine.context_memory))


def launch(kind, folder):
    program, settings = {
        "waits": ([*CHECKED_JOB, "plain", "cuda", folder], {}),
        "falls back": ([*CHECKED_JOB, "plain", "any", folder], {}),
        "restarts": ([*CHECKED_JOB, "plain", "cuda", folder], {"KIV_USE_RESTART": "1"}),
        "pytorch": ([*CHECKED_JOB, "pytorch", "cuda", folder], {}),
        "automatic": ([sys.executable, folder / "unchanged.py"], {"KIV_ENABLE_AUTO": "1"}),
    }[kind]
    return started([command("dunmor"), "--", *program], settings)


def run_job(kind, fault, folder):
    with launch(kind, folder) as launcher:
        launcher.stdout.readline()
        if fault:
            victim, number, delay = fault
            time.sleep(delay)
            with contextlib.suppress(OSError, IndexError):  # Between two runs, or already done.
                children = Path(f"/proc/{launcher.pid}/task/{launcher.pid}/children")
                pid = launcher.pid if victim == "launcher" else children.read_text().split()[0]
                os.kill(int(pid), number)
        output, errors = launcher.communicate(timeout=PATIENCE)
    if launcher.returncode == 0 or not fault:
        assert (launcher.returncode, output.splitlines()[-1:]) == (0, [RESULT]), errors
    else:
        # An interpreter that is interrupted while it starts exits with 1.
        assert launcher.returncode in (STATUSES[victim][number], 1), errors
    return launcher.returncode


def test_no_gpu_is_lost_or_shared_and_survivors_are_right(server, tmp_path):
    (tmp_path / "unchanged.py").write_text(UNCHANGED_PROGRAM)
    chance = random.Random(2)
    faults = [(victim, number) for victim in STATUSES for number in STATUSES[victim]]
    light, heavy = ["waits", "falls back", "restarts"], ["pytorch", "automatic"]
    victims = [(kind, fault) for kind in light for fault in faults]
    victims += [(kind, fault) for kind in heavy for fault in chance.sample(faults, 2)]
    jobs = [(kind, (*fault, chance.uniform(0, 0.8))) for kind, fault in victims]
    jobs += [(kind, None) for kind in light * 2 + heavy]
    chance.shuffle(jobs)

    with ThreadPoolExecutor(6) as pool:
        statuses = list(pool.map(lambda job: run_job(*job, tmp_path), jobs))

    assert any(statuses)
    assert list(tmp_path.glob("intruder-*")) == []
    wait_until(server.pool_is_free, timeout=10)


def test_a_waiting_job_ends_with_a_clear_error_when_the_server_dies(server, tmp_path):
    assert server.client().AllocRequest(num_gpus=2).assigned
    with launch("waits", tmp_path) as launcher:
        launcher.stdout.readline()
        server.process.kill()
        _, errors = launcher.communicate(timeout=PATIENCE)
    assert launcher.returncode == 1
    assert f"AllocRequest: no answer from the GPU assigner at {server.address}" in errors
