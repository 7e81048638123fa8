"""Fixtures that all tests share."""

import os

import gpu_emulator
import pytest
from support import assigner

# The tests themselves run in parallel, and their tensors are tiny.
os.environ["OMP_NUM_THREADS"] = "1"
gpu_emulator.load()


@pytest.fixture(autouse=True)
def private_environment(monkeypatch, tmp_path):
    """Keeps the developer's settings out of the tests, and the tests out of their home."""
    for name in [name for name in os.environ if name.startswith("KIV_")]:
        monkeypatch.delenv(name)
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    # Tests read a job's lines while it runs.
    monkeypatch.setenv("PYTHONUNBUFFERED", "1")


@pytest.fixture
def machine(tmp_path_factory):
    """Two emulated GPUs, seen by this process and by those that it starts."""
    machine = gpu_emulator.Machine(tmp_path_factory.mktemp("machine"), gpus=2)
    with machine.activate():
        yield machine


@pytest.fixture
def server(machine, monkeypatch):
    """An assigner with the machine's GPUs and the simple policy, which KIV_SERVER names."""
    with assigner() as server:
        monkeypatch.setenv("KIV_SERVER", server.address)
        yield server
