"""The real pynvml on the emulated driver, and the run command."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pynvml
import pytest
from gpu_emulator import Machine

RUN = [sys.executable, str(Path(__file__).parents[2] / "emulator" / "run")]
COUNT_GPUS = "import pynvml; pynvml.nvmlInit(); print(pynvml.nvmlDeviceGetCount())"


@pytest.fixture
def machine(tmp_path):
    with Machine(tmp_path / "machine", gpus=2, memory=1 << 33).activate() as machine:
        pynvml.nvmlInit()
        yield machine


def test_devices_are_described(machine):
    assert pynvml.nvmlDeviceGetCount() == 2
    for index, uuid in enumerate(machine.uuids):
        handle = pynvml.nvmlDeviceGetHandleByIndex(index)
        assert pynvml.nvmlDeviceGetName(handle) == "Emulated GPU"
        assert pynvml.nvmlDeviceGetUUID(handle) == uuid
        assert pynvml.nvmlDeviceGetPciInfo(handle).busId == machine.bus_ids[index]
        assert pynvml.nvmlDeviceGetIndex(pynvml.nvmlDeviceGetHandleByUUID(uuid)) == index
    with pytest.raises(pynvml.NVMLError_InvalidArgument):
        pynvml.nvmlDeviceGetHandleByIndex(2)
    with pytest.raises(pynvml.NVMLError_NotFound):
        pynvml.nvmlDeviceGetHandleByUUID("GPU-other")
    with pytest.raises(pynvml.NVMLError, match="version"):
        pynvml.nvmlDeviceGetMemoryInfo(handle, version=1)


def test_initialisations_are_counted_for_each_machine(machine, tmp_path):
    with Machine(tmp_path / "next", gpus=3).activate():
        pynvml.nvmlInit()
        pynvml.nvmlInit()
        pynvml.nvmlShutdown()
        assert pynvml.nvmlDeviceGetCount() == 3
        pynvml.nvmlShutdown()
        with pytest.raises(pynvml.NVMLError_Uninitialized):
            pynvml.nvmlDeviceGetCount()


def test_a_process_counts_until_it_dies(machine):
    handle = pynvml.nvmlDeviceGetHandleByIndex(1)
    with subprocess.Popen(["cat"], stdin=subprocess.PIPE) as child:
        machine.book(child.pid, 1, memory=5 << 30, utilization=40)
        for version in (None, pynvml.nvmlMemory_v2):
            memory = pynvml.nvmlDeviceGetMemoryInfo(handle, version=version)
            assert (memory.total, memory.used, memory.free) == (8 << 30, 5 << 30, 3 << 30)
        [process] = pynvml.nvmlDeviceGetComputeRunningProcesses(handle)
        assert (process.pid, process.usedGpuMemory) == (child.pid, 5 << 30)
        [sample] = pynvml.nvmlDeviceGetProcessUtilization(handle, 0)
        assert (sample.pid, sample.smUtil) == (child.pid, 40)
        assert (machine.processes(0), machine.processes(1)) == ([], [child.pid])
        assert machine.memory_used(child.pid, 1) == 5 << 30

        child.kill()
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)  # A zombie from here on.
        assert pynvml.nvmlDeviceGetMemoryInfo(handle).used == 0
        assert pynvml.nvmlDeviceGetComputeRunningProcesses(handle) == []
        with pytest.raises(pynvml.NVMLError_NotFound):
            pynvml.nvmlDeviceGetProcessUtilization(handle, 0)
    assert machine.processes(1) == []


def test_a_call_fails_in_every_process_while_asked_to(machine):
    with machine.fail("nvmlInit"):
        child = subprocess.run([sys.executable, "-c", COUNT_GPUS], capture_output=True, text=True)
    assert "NVMLError_DriverNotLoaded" in child.stderr
    with machine.fail("nvmlDeviceGetCount"), pytest.raises(pynvml.NVMLError_Unknown):
        pynvml.nvmlDeviceGetCount()
    assert pynvml.nvmlDeviceGetCount() == 2
    with pytest.raises(ValueError, match="nvmlMisspelt"):
        machine.fail("nvmlMisspelt")


def test_the_innermost_run_gives_the_machine():
    command = [*RUN, "--gpus", "1", "--", *RUN, "--gpus", "3", "--", sys.executable, "-c"]
    assert subprocess.check_output([*command, COUNT_GPUS], text=True) == "3\n"


@pytest.mark.parametrize(
    ("sent", "status"), [(None, 7), (signal.SIGTERM, -15), (signal.SIGKILL, -9)]
)
def test_run_ends_as_its_command_does_and_removes_the_ledger(sent, status):
    script = 'echo "$GPU_EMULATOR_MACHINE"; read line; exit 7'
    command = [*RUN, "--gpus", "1", "--", "sh", "-c", script]
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as run:
        ledger = Path(run.stdout.readline().strip())
        assert (ledger / "gpus").exists()
        if sent:
            run.send_signal(sent)
    assert run.returncode == status
    deadline = time.monotonic() + 30
    while ledger.exists():
        assert time.monotonic() < deadline
        time.sleep(0.01)
