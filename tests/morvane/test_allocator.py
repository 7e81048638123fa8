"""The allocator base and its stand-ins, in this process."""

import inspect
import os
import types
import uuid

import pytest
from morvane.morvane import Morvane, ReleasePolicy
from morvane.noop import NoopClass, NoopMorvane, replace_to_target_class_if
from support import python, serving, started

from gpu_assigner.proto import nolwen as pb2
from gpu_assigner.proto import wendral
from morvane import env
from morvane import morvane as base


class Assigner(wendral.GPUAssignerServicer):
    def __init__(self, grant):
        self.grant = grant
        self.calls = []

    def AllocRequest(self, request, context):
        self.calls.append(request)
        gpus = [{"gpu_uuid": gpu} for gpu in self.grant]
        return pb2.AllocReply(assigned=bool(gpus), gpu_info_list=gpus)

    def Release(self, request, context):
        self.calls.append("Release")
        return pb2.ReleaseReply()


class Allocator(Morvane):
    save_checkpoint = load_checkpoint = move_models_to_device = move_tensor_to_device = None

    def cleanup_device_resource(self):
        self.cleaned = True


@pytest.fixture
def assigner(machine, monkeypatch):
    servicer = Assigner(machine.uuids)
    with serving(servicer, wendral.add_GPUAssignerServicer_to_server) as port:
        monkeypatch.setenv("KIV_SERVER", f"127.0.0.1:{port}")
        monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
        yield servicer


def test_construction(assigner, monkeypatch):
    models = [1, 2]
    job = Allocator(models, (3, 4), is_primary=False)
    assert job.models is models and job.optimizers == [(3, 4)] and job.schedulers == []
    assert not hasattr(job, "client")
    assert "memory_usage_hint" in inspect.signature(job.on_device_begin).parameters
    with pytest.raises(TypeError, match="abstract"):
        Morvane()
    with pytest.raises(ValueError, match="but 0 was given"):
        Allocator(num_request_gpu=0.5)

    monkeypatch.setenv("KIV_USE_RESTART", "1")
    # A restarted process is handed only one of the GPUs.
    with pytest.raises(RuntimeError, match="one GPU, but num_request_gpu is 2: ask for 1"):
        Allocator(num_request_gpu=2.5)
    with pytest.raises(RuntimeError, match="status pipe"):
        Allocator()
    monkeypatch.delenv("KIV_JOB_UUID")
    with pytest.raises(RuntimeError, match="start the program with `dunmor`"):
        Allocator()


def test_the_constructor_obeys_names_replaced_on_its_module(assigner, monkeypatch):
    monkeypatch.setattr(base, "get_config_checkpoints_topdir", lambda: "/replaced")
    monkeypatch.setattr(base, "STATUS_ALLOC_CPU", "replaced")
    job = Allocator()
    assert (job.tmp_dir, job.last_gpu_id) == ("/replaced", "replaced")


@pytest.mark.parametrize(
    ("built_for", "phase", "no_wait"),
    [
        ("any", "any", [True]),
        ("any", "gpu", [False]),
        ("cuda", "any", [False]),
        ("any", "cpu", []),
        ("cpu", "cuda", []),
    ],
)
def test_a_refusal_means_the_cpu_only_where_that_will_do(
    assigner, caplog, built_for, phase, no_wait
):
    assigner.grant = []
    job = Allocator(device=built_for, num_request_gpu=2)
    if no_wait == [False]:
        with pytest.raises(RuntimeError, match="Failed to allocate GPUs"):
            job.on_device_begin(phase, memory_usage_hint=5)
        assert [record.getMessage() for record in caplog.records] == [
            "The server refused 2 GPU(s) for 5 bytes, as hinted, and the CPU will not do"
        ]
    else:
        job.on_device_begin(phase)
        assert job.available_gpu_ids == ["cpu", "cpu"]
    job.on_device_end()
    job.finalize()
    assert [request.no_wait for request in assigner.calls] == no_wait


def test_hints_and_release_policies(assigner, machine):
    job = Allocator(num_request_gpu=2)
    job.on_device_begin(memory_usage_hint=10)
    assert job.available_gpu_ids == machine.uuids
    job.on_device_end(ReleasePolicy.NO_RELEASE)
    job.on_device_begin()
    machine.book(os.getpid(), 0, memory=777)
    job.on_device_end(0)
    assert not hasattr(job, "cleaned")
    job.on_device_begin(memory_usage_hint=10)
    job.on_device_end()

    guessed, none, measured, release = assigner.calls
    assert guessed.memory_usage_hint == pb2.MemoryUsageHint(hint_type=pb2.UserHint, n_bytes=10)
    assert not none.HasField("memory_usage_hint")
    assert measured.memory_usage_hint == pb2.MemoryUsageHint(hint_type=pb2.Measurement, n_bytes=777)
    assert release == "Release" and job.cleaned


def test_misuse_and_a_short_grant(assigner):
    job = Allocator(num_request_gpu=3)
    with pytest.raises(RuntimeError, match="before calling on_device_begin"):
        job.on_device_end()
    with pytest.raises(RuntimeError, match="asked for 3 GPUs but was granted 2"):
        job.on_device_begin()
    # Nothing records the two GPUs, so no later phase would give them back.
    assert assigner.calls[-1] == "Release"
    with pytest.raises(RuntimeError, match="called again"):
        job.on_device_begin()


def test_a_failed_save_hands_nothing_over(assigner, monkeypatch):
    monkeypatch.setenv("KIV_USE_RESTART", "1")
    monkeypatch.setenv("KIV_STATUS_PIPE", "")
    read_end, write_end = env.open_pipe_for_child_write()
    with open(read_end, "rb") as pipe:
        job = Allocator()
        job.save_checkpoint = lambda: 1 / 0
        with pytest.raises(ZeroDivisionError):
            job.on_device_begin()
        os.close(write_end)
        assert pipe.read() == b""


class Exited(Exception):
    pass


@pytest.mark.parametrize(
    ("starts_on_gpu", "phases", "message", "status"),
    [
        (False, ["on_device_begin"], lambda gpu: gpu, 0),
        (True, ["on_device_begin", "on_device_end"], lambda gpu: env.STATUS_ALLOC_CPU, 1),
        (True, ["on_device_begin", "finalize"], lambda gpu: env.STATUS_JOB_EXIT, 0),
    ],
)
def test_a_hand_over_exits_through_the_sys_of_its_module(
    assigner, monkeypatch, starts_on_gpu, phases, message, status
):
    gpu = assigner.grant[0]
    monkeypatch.setenv("KIV_USE_RESTART", "1")
    monkeypatch.setenv("KIV_STATUS_PIPE", "")
    monkeypatch.setenv(env.ENVKEY_GPUID, gpu if starts_on_gpu else env.STATUS_ALLOC_CPU)
    statuses = []

    def exit(status):
        statuses.append(status)
        raise Exited

    monkeypatch.setattr(base, "sys", types.SimpleNamespace(exit=exit))
    read_end, write_end = env.open_pipe_for_child_write()
    with open(read_end, "rb") as pipe:
        job = Allocator()
        job.save_checkpoint = lambda: None
        *before, last = phases
        for phase in before:
            getattr(job, phase)()
        with pytest.raises(Exited):
            getattr(job, last)()
        os.close(write_end)
        assert pipe.read() == message(gpu).encode()
    assert statuses == [status]


def test_the_noop_allocator_only_watches(machine):
    program = python("""
        import sys
        from morvane.noop import NoopMorvane
        job = NoopMorvane("model", None, None, "any", 2, rank=1, anything_named="x")
        print(job.get_device(), flush=True)
        sys.stdin.readline()
        job.on_device_begin(), job.on_device_begin(), job.update_state_dict(a=1), job.finalize()
        print(job.get_device(), job.on_device, job.move_tensor_to_device(7), hasattr(job, "client"))
        job.load_checkpoint()
    """)
    with started(program, stdin=-1) as job:
        assert job.stdout.readline() == "cpu\n"
        machine.book(os.getpid(), 0, memory=1, utilization=90)
        machine.book(job.pid, 1, memory=1, utilization=5)
        output, errors = job.communicate("\n")
    assert output == f"{machine.uuids[1]} True 7 False\n"
    assert errors.endswith("RuntimeError: Can not use load_checkpoint() without dunmor\n")


def test_class_replacement_and_the_noop_object():
    assert replace_to_target_class_if([0], NoopMorvane)(Allocator) is NoopMorvane
    assert replace_to_target_class_if("", NoopMorvane)(Allocator) is Allocator
    noop = NoopClass(1, self=2)
    assert noop.CreateJob(1, a=2).job_uuid is noop
