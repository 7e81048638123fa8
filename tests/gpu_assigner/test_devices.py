"""Local and remote devices, and the listing command."""

import contextlib
import json
import logging
import os
import sys

import pynvml
import pytest
from support import ROOT, UNRESOLVABLE_HOST, command, on_an_unresolvable_host, run, serving

from gpu_assigner import client, new_client, pendrel
from gpu_assigner.proto import nolwen as pb2
from gpu_assigner.proto import wendral
from morvane import metrics


class Assigner(wendral.GPUAssignerServicer):
    result = pb2.Succeeded

    def GetAllInitialGPUDevices(self, request, context):
        gpus = [
            {"uuid": f"GPU-{i}", "index": i, "bus_id": "bus", "total_memory": 100, "free_memory": 1}
            for i in (3, 1)
        ]
        return pb2.GetAllInitialGPUDevicesReply(result=self.result, gpu_devices=gpus)

    def GetOneUpdatedGPUDevice(self, request, context):
        gpu = {"free_memory": 40 + int(request.gpu_info.gpu_uuid[-1])}
        return pb2.GetOneUpdatedGPUDeviceReply(result=self.result, gpu_device=gpu)


@pytest.fixture
def assigner():
    servicer = Assigner()
    with serving(servicer, wendral.add_GPUAssignerServicer_to_server) as port:
        servicer.finder = pendrel.RemotePendrel("localhost", port)
        servicer.address = f"localhost:{port}"
        yield servicer


@pytest.fixture
def exit_hooks(monkeypatch):
    """Runs the finders' exit hooks while their machine still exists."""
    hooks = []
    monkeypatch.setattr(pendrel, "atexit", type("AtExit", (), {"register": hooks.append}))
    yield hooks
    for hook in hooks:
        hook()


@pytest.mark.parametrize("kind", ["local", "remote"])
def test_accounting(kind, machine, exit_hooks, assigner):
    if kind == "local":
        pendrel.Pendrel()
        device = pendrel.NvGPUDevice("name", machine.uuids[0], 0, "bus", 100)
    else:
        device = assigner.finder.find_devices()[0]
    assert device.is_free

    for operation, arguments, (predicted, measured, resident, jobs) in [
        ("allocate_resident_memory", [10], (90, 100, 10, 0)),
        ("allocate", [30, 10], (70, 80, 10, 1)),
        ("allocate", [90, None], (-20, -10, 10, 2)),
        ("release", [90, 0], (70, 80, 10, 1)),
        ("allocate", [0, 5], (0, 0, 10, 2)),
        ("release", [None, 5], (90, 100, 10, 1)),
        ("release", [30, 10], (110, 120, 10, 0)),
        ("release_resident_memory", [10], (120, 130, 0, 0)),
    ]:
        getattr(device, operation)(*arguments)
        assert (device.free_memory, device.actual_free_memory) == (predicted, measured)
        assert (device.resident_memory, device.job_count) == (resident, jobs)
        assert device.used_memory == 100 - predicted
        assert device.to_pb2_gpu_device().free_memory == predicted
    # Process 1 holds nothing here, but a remote assigner does not say so.
    assert device.get_resident_memory_of_proc(1) == {"local": 0, "remote": 2**30}[kind]


def test_a_local_device_measures_what_a_process_keeps(machine, exit_hooks, caplog):
    pendrel.Pendrel()
    first, second = pendrel.Pendrel().find_devices()
    kept = 3 << 30
    machine.book(os.getpid(), 1, memory=kept)
    sizes = [
        gpu.get_resident_memory_of_proc(pid) for gpu in (first, second) for pid in (os.getpid(), 1)
    ]
    assert sizes == [0, 0, kept, 0]
    assert caplog.records == []


class HostPids:
    """NVML as a process in a PID namespace of its own sees it: every PID is the host's."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def nvmlDeviceGetComputeRunningProcesses(self, handle):
        processes = self._real.nvmlDeviceGetComputeRunningProcesses(handle)
        for process in processes:
            process.pid += 1 << 22  # beyond the largest PID that Linux gives
        return processes


@contextlib.contextmanager
def processes_unseen(machine, monkeypatch, how):
    if how == "query fails":
        with machine.fail("nvmlDeviceGetComputeRunningProcesses"):
            yield
    else:
        monkeypatch.setattr(pendrel, "pynvml", HostPids(pynvml))
        monkeypatch.setitem(sys.modules, "pynvml", HostPids(pynvml))
        yield


@pytest.mark.parametrize("how", ["query fails", "host PIDs"])
def test_where_nvml_cannot_tell_a_process_the_gpus_memory_in_use_stands_for_it(
    machine, exit_hooks, caplog, monkeypatch, how
):
    pendrel.Pendrel()
    first, second = pendrel.Pendrel().find_devices()
    kept = 3 << 30
    machine.book(os.getpid(), 0, memory=1 << 30)
    machine.book(os.getpid(), 1, memory=kept)
    with processes_unseen(machine, monkeypatch, how):
        for _ in range(3):
            assert second.get_resident_memory_of_proc(os.getpid()) == kept
            assert first.get_resident_memory_of_proc(os.getpid()) == 1 << 30
            assert metrics.get_gpu_memory_used_by_process_nvml(second.uuid, os.getpid()) == kept
    # One warning for each GPU, though measured again and again, and by two modules.
    warnings = [r for r in caplog.records if r.levelname == "WARNING"]
    assert len(warnings) == len(caplog.records) == 3
    assert sorted(r.name for r in warnings) == ["gpu_assigner.pendrel"] * 2 + ["morvane.metrics"]
    for record, gpu in zip(warnings, (second, first, second), strict=True):
        assert f"'{gpu.uuid}'" in record.getMessage()


def test_the_base_class_is_abstract():
    assert pendrel.GPUDevice.__abstractmethods__ == {
        "actual_free_memory",
        "update_actual_free_memory",
        "address",
        "get_resident_memory_of_proc",
    }


class Whole(pendrel.GPUDevice):
    actual_free_memory = address = None

    def update_actual_free_memory(self):
        pass

    def get_resident_memory_of_proc(self, pid):
        return 0


class Partitioned(Whole):
    """Offers a part of its memory, and keeps some for itself."""

    @property
    def total_memory(self):
        return 60

    @property
    def resident_memory(self):
        return super().resident_memory + 5


class Answering(Whole):
    """Answers for a property without calling it."""

    def __getattribute__(self, name):
        return 60 if name == "total_memory" else super().__getattribute__(name)


@pytest.mark.parametrize(
    ("kind", "replaced", "free"),
    [
        (Whole, None, 93),
        (Partitioned, None, 48),
        (Answering, None, 53),
        (Whole, property(lambda self: 80), 73),
    ],
)
def test_a_whole_gpu_release_reads_what_the_properties_say(monkeypatch, kind, replaced, free):
    if replaced is not None:
        monkeypatch.setattr(pendrel.GPUDevice, "total_memory", replaced)
    device = kind("name", "GPU-0", 0, "bus", 100)
    device.allocate_resident_memory(7)
    device.allocate(None, None)
    device.release(None, None)
    assert (device.free_memory, device.job_count) == (free, 0)


def test_a_measured_whole_gpu_release_reads_what_the_property_says(machine, exit_hooks):
    class Offered(pendrel.NvGPUDevice):
        total_memory = property(lambda self: 60)

    pendrel.Pendrel()
    device = Offered("name", machine.uuids[0], 0, "bus", 100)
    device.allocate(None, None)
    device.release(None, None)
    assert device.actual_free_memory == 60


def test_local_discovery(machine, exit_hooks):
    for selection, expected in [(None, [0, 1]), ([], [0, 1]), ([1, 1, 0], [1, 1, 0])]:
        devices = pendrel.Pendrel(selection).find_devices()
        assert [(d.index, str(d), d.total_memory) for d in devices] == [
            (i, machine.uuids[i], machine.memory) for i in expected
        ]
    with pytest.raises(pynvml.NVMLError):
        pendrel.Pendrel([2]).find_devices()
    assert len(exit_hooks) == 4


def test_the_finders_make_their_own_classes_whatever_the_module_binds_now(
    machine, exit_hooks, assigner, monkeypatch
):
    made = {
        "local": (pendrel.NvGPUDevice, pendrel.Pendrel().find_devices),
        "remote": (pendrel.RemoteGPUDevice, assigner.finder.find_devices),
        "client": (client.Client, lambda: [new_client("j", "localhost", 1)]),
    }
    for name in ["NvGPUDevice", "RemoteGPUDevice"]:
        monkeypatch.setattr(pendrel, name, None)
    monkeypatch.setattr(client, "Client", None)
    for kind, (original, make) in made.items():
        assert {type(each) for each in make()} == {original}, kind


def test_local_refresh_survives_nvml_failures(machine, exit_hooks, caplog):
    caplog.set_level(logging.INFO)
    with machine.fail("nvmlInit"):
        pendrel.Pendrel()
    assert exit_hooks == []

    device = pendrel.Pendrel().find_devices()[1]
    machine.book(os.getpid(), 1, memory=1000)
    with machine.fail("nvmlDeviceGetMemoryInfo"):
        device.update_actual_free_memory()
    assert device.actual_free_memory == machine.memory
    device.update_actual_free_memory()
    assert device.actual_free_memory == machine.memory - 1000

    failed_init, failed_refresh, refreshed = caplog.messages
    assert failed_init.startswith("Failed nvml initialization: NVMLError ")
    assert failed_refresh.startswith(f"Failed to get the information from '{device}': NVMLError (")
    assert refreshed.endswith(
        f"GPU:{device} predicted: {machine.memory} actual: {machine.memory - 1000}"
    )


def test_remote_discovery_and_refresh(assigner, caplog):
    devices = assigner.finder.find_devices()
    assert [(d.uuid, d.actual_free_memory, d.address) for d in devices] == [
        ("GPU-3", 100, "127.0.0.1"),
        ("GPU-1", 100, "127.0.0.1"),
    ]
    devices[0].update_actual_free_memory()
    assert (devices[0].actual_free_memory, devices[0].free_memory) == (43, 100)

    assigner.result = pb2.NotFound
    assert assigner.finder.find_devices() == []
    with pytest.raises(RuntimeError) as refused:
        devices[1].update_actual_free_memory()
    assert devices[1].actual_free_memory == 100

    assigner.result = pb2.ExceptionOccured
    with pytest.raises(RuntimeError) as failed:
        assigner.finder.find_devices()
    assigner.result = 7
    with pytest.raises(RuntimeError) as unknown:
        assigner.finder.find_devices()
    assert [str(e.value) for e in (refused, failed, unknown)] == [
        "GetOneUpdatedGPUDevice for GPU-1 answered NotFound",
        f"GetAllInitialGPUDevices at {assigner.address} answered ExceptionOccured",
        f"GetAllInitialGPUDevices at {assigner.address} answered 7",
    ]
    assert caplog.messages == [
        f"{refused.value}: Failed getting remote GPUDevice",
        f"{failed.value}: Failed getting remote GPUDevices",
        f"{unknown.value}: Failed getting remote GPUDevices",
    ]


def test_listing_command():
    output = run([ROOT / "emulator/run", "--gpus", 2, "--", command("gpu_assigner_list")]).stdout
    lines = output.splitlines()
    first, second = json.loads("".join(lines[:4])), json.loads("".join(lines[4:]))
    assert list(first) == list(second) == ["gpuUuid", "busId"]
    assert first["gpuUuid"] != second["gpuUuid"]


def test_listing_command_on_a_host_whose_name_does_not_resolve(machine):
    result = run(on_an_unresolvable_host([command("gpu_assigner_list")]))
    lines = result.stdout.splitlines()
    listed = [json.loads("".join(lines[start : start + 4])) for start in range(0, len(lines), 4)]
    assert [gpu["gpuUuid"] for gpu in listed] == machine.uuids
    (warning,) = result.stderr.splitlines()
    assert repr(UNRESOLVABLE_HOST) in warning and "127.0.0.1" in warning


def test_listing_command_without_a_driver(machine):
    with machine.fail("nvmlInit"):
        result = run([command("gpu_assigner_list")], status=1)
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1
