"""The PyTorch and DistributedDataParallel allocators, on emulated GPUs."""

import contextlib
import functools
import inspect
import json
import operator
import os
import random
import re
import signal
import subprocess
import sys
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

import gpu_emulator
import pytest
import torch
import torch.distributed as dist
import torch_probe
from support import PATIENCE, ROOT, assigner, command, python, run, started, wait_until
from torch.nn.parallel import DistributedDataParallel
from torch.nn.parallel.distributed import _MixedPrecision

from morvane import fennic, pytorch

DUNMOR = command("dunmor")
TRAINING_JOB = [sys.executable, Path(__file__).with_name("training_job.py")]
DISTRIBUTED_JOB = Path(__file__).with_name("distributed_job.py")
UNLENT_TORCHRUN = ["torchrun", "--standalone", "--nproc-per-node", 2]
TORCHRUN = [DUNMOR, "--", *UNLENT_TORCHRUN]
OBSERVED_SERVER = [sys.executable, Path(__file__).with_name("observed_server.py")]


@pytest.fixture(autouse=True)
def commands_on_the_path(monkeypatch):
    monkeypatch.setenv("PATH", str(Path(DUNMOR).parent), prepend=os.pathsep)


def test_lending_does_not_change_the_weights(machine, monkeypatch):
    expected = run([*TRAINING_JOB, "plain"]).stdout
    lent = [DUNMOR, "--", *TRAINING_JOB, "lent"]
    with assigner("--gpus", 1) as server:
        result = run(lent, {"KIV_SERVER": server.address}, stdin=subprocess.DEVNULL)
    assert result.stdout == f"{machine.uuids[1]}\n" * 2 + expected


@pytest.mark.parametrize("settings", [{}, {"KIV_USE_RESTART": "1"}], ids=["kept", "restarted"])
def test_a_change_of_gpu_does_not_change_the_weights(machine, monkeypatch, tmp_path, settings):
    """Dropout included: the job's CUDA generator goes with it to the other GPU."""
    expected = run([*TRAINING_JOB, "plain"]).stdout
    lent = [DUNMOR, "--", *TRAINING_JOB, "lent"]
    requests = tmp_path / "requests"
    with (
        assigner(program=[*OBSERVED_SERVER, requests]) as server,
        ThreadPoolExecutor(1) as background,
    ):
        monkeypatch.setenv("KIV_SERVER", server.address)
        with started(lent, settings, stdin=-1) as job:
            first_gpu = job.stdout.readline().strip()
            # One rival takes the other GPU, and the next waits for the job's, from before the job
            # gives it back: a job that keeps its process asks again at once.
            rivals = server.client(), server.client()
            rivals[0].AllocRequest()
            waiting = background.submit(rivals[1].AllocRequest)
            wait_until(lambda: rivals[1].job_uuid in requests.read_text())
            job.stdin.close()
            assert waiting.result(PATIENCE).gpu_info_list[0].gpu_uuid == first_gpu
            rivals[0].Release()
            assert {first_gpu, job.stdout.readline().strip()} == set(machine.uuids)
            assert job.stdout.read() == expected
            assert job.wait(PATIENCE) == 0


@pytest.mark.parametrize("policy", ["ALWAYS", "NO_RELEASE"])
def test_between_phases_tensors_go_where_the_models_are(server, machine, tmp_path, policy):
    job = tmp_path / "job.py"
    job.write_text(f"""
import torch
from morvane.morvane import ReleasePolicy
from morvane.pytorch import PyTorchMorvane

model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 1))
optimizer = torch.optim.Adam(model.parameters())
allocator = PyTorchMorvane(model, optimizer, device="cuda")
for epoch in range(2):
    allocator.on_device_begin()
    for batch in allocator.move_tensor_to_device(torch.randn(64, 8)).split(16):
        optimizer.zero_grad()
        model(batch).square().mean().backward()
        optimizer.step()
    allocator.on_device_end(ReleasePolicy.{policy})
    with torch.no_grad():
        validation = model(allocator.move_tensor_to_device(torch.randn(16, 8))).square().mean()
    print(allocator.last_gpu_id, allocator.get_device(), validation.device)
allocator.finalize()
""")
    lines = run([DUNMOR, "--", sys.executable, job]).stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        gpu, device, validated_on = line.split()
        held = "cpu" if policy == "ALWAYS" else f"cuda:{machine.uuids.index(gpu)}"
        assert (device, validated_on) == (held, held)
    assert server.pool_is_free()


def test_restart_mode_asks_with_the_memory_of_the_last_phase(machine, tmp_path):
    requests, job = tmp_path / "requests", tmp_path / "job.py"
    job.write_text(f"""
import runpy
from morvane import morvane

measure = morvane.get_gpu_memory_used_by_process_nvml
def reported(*args):
    used = measure(*args)
    print("measured", used, flush=True)
    return used
morvane.get_gpu_memory_used_by_process_nvml = reported
runpy.run_path({str(ROOT / "examples/train_restart.py")!r})
""")
    with assigner(program=[*OBSERVED_SERVER, requests]) as server:
        env = {"KIV_SERVER": server.address, "KIV_USE_RESTART": "1"}
        lines = run([DUNMOR, "--", sys.executable, job], env).stdout.splitlines()
    measured = [int(line.split()[1]) for line in lines if line.startswith("measured")]
    hints = [json.loads(line)["hint"] for line in requests.read_text().splitlines()]
    # Each phase asks once on the CPU and once more in the process restarted on its GPU.
    assert len(measured) == 2 and measured[0] > 0
    assert hints == [None, None, ["Measurement", measured[0]], ["Measurement", measured[0]]]


def test_a_variable_of_any_name_survives_restarts_beside_the_measured_memory(server, tmp_path):
    job = tmp_path / "job.py"
    job.write_text("""
import torch
from morvane.pytorch import PyTorchMorvane
allocator = PyTorchMorvane(torch.nn.Linear(2, 2), device="cuda")
*_, checkpoint = allocator.load_checkpoint()
checkpoint = checkpoint or {}
print("loaded", checkpoint.get("memory_usage"), allocator.last_memory_usage, flush=True)
for phase in range(checkpoint.get("done", 0), 2):
    allocator.on_device_begin()
    allocator.update_state_dict(done=phase + 1, memory_usage=f"mine {phase}")
    allocator.on_device_end()
allocator.finalize()
""")
    output = run([DUNMOR, "--", sys.executable, job], {"KIV_USE_RESTART": "1"}).stdout
    loaded = [line.split(maxsplit=1)[1].rsplit(maxsplit=1) for line in output.splitlines()]
    assert {variable for variable, _ in loaded} == {"None", "mine 0", "mine 1"}
    assert [measured for _, measured in loaded][-1].isdigit()


DRAWS_BEFORE_EACH_PHASE = """
import random, numpy, torch
from morvane.pytorch import PyTorchMorvane
random.seed(1)
numpy.random.seed(2)
torch.manual_seed(3)
allocator = PyTorchMorvane(torch.nn.Linear(1, 1), device="cuda")
*_, checkpoint = allocator.load_checkpoint()
for epoch in range(checkpoint.get("done", 0) if checkpoint else 0, 3):
    draws = random.random(), numpy.random.rand(), torch.rand(1).item()
    allocator.on_device_begin()
    print("epoch", epoch, *draws, flush=True)
    allocator.update_state_dict(done=epoch + 1)
    allocator.on_device_end()
allocator.finalize()
"""


def test_restart_mode_draws_what_the_uninterrupted_program_draws(server):
    job = [DUNMOR, "--", *python(DRAWS_BEFORE_EACH_PHASE)]
    uninterrupted = run(job).stdout.splitlines()
    restarted = run(job, {"KIV_USE_RESTART": "1"}).stdout.splitlines()
    assert len(uninterrupted) == 3 and restarted == uninterrupted


def test_files_of_earlier_versions_load_with_their_variables(tmp_path, monkeypatch):
    # Before the measured memory was kept, a variable could take its name, as it can now.
    path = str(tmp_path / "checkpoint.bin")
    pytorch.save_checkpoint(path, [], state_dict={"memory_usage": "mine", "epoch": 1})
    assert pytorch.load_checkpoint(path, [], [], [])[3] == {"memory_usage": "mine", "epoch": 1}

    # In between, the job's own checkpoint kept the measurement under that name, and no variable.
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    monkeypatch.setenv("KIV_CHECKPOINTS_TOPDIR", str(tmp_path / "checkpoints"))
    job = pytorch.PyTorchMorvane(torch.nn.Linear(1, 1))
    os.makedirs(job.tmp_dir, mode=0o700, exist_ok=True)
    pytorch.save_checkpoint(job.checkpoint_fname, [], state_dict={"memory_usage": 5, "epoch": 2})
    assert job.load_checkpoint()[3]["epoch"] == 2
    assert (job.state_dict, job.last_memory_usage) == ({"epoch": 2}, 5)


def test_checkpoint_entries(machine, tmp_path):
    path = str(tmp_path / "checkpoint.bin")
    saved, restored, surplus = (torch.nn.Linear(2, 2) for _ in range(3))
    wrapper = torch.nn.ModuleDict({"module": saved.cuda()})
    pytorch.save_checkpoint(path, [wrapper], state_dict={"epoch": 3})
    draws = [torch.rand(2, device=gpu).tolist() for gpu in (0, 1)]

    models = [restored, surplus]
    returned, _, _, variables, entries = pytorch.load_checkpoint(path, models, [], [])
    assert returned is models and variables == {"epoch": 3}
    assert torch.equal(restored.weight, saved.weight.cpu())
    assert draws == [torch.rand(2, device=gpu).tolist() for gpu in (0, 1)]
    assert " ".join(entries) == (
        "models random np_random torch torch_random cuda_random cuda_random_all "
        "optimizers schedulers epoch"
    )


def test_a_failed_or_killed_save_keeps_the_earlier_checkpoint(tmp_path):
    path = str(tmp_path / "checkpoint.bin")
    pytorch.save_checkpoint(path, [], state_dict={"epoch": 1})
    with pytest.raises(ValueError, match="'random' is reserved"):
        pytorch.save_checkpoint(path, [], state_dict={"random": 1})
    with pytest.raises(TypeError, match="pickle"):
        pytorch.save_checkpoint(path, [], state_dict={"epoch": sys})
    assert os.listdir(tmp_path) == ["checkpoint.bin"]

    kill_a_save_midway(path)
    assert pytorch.load_checkpoint(path, [], [], [])[3] == {"epoch": 1}


def test_a_save_that_cannot_replace_the_file_says_so_and_leaves_no_draft(tmp_path):
    path = tmp_path / "checkpoint.bin"
    path.mkdir()
    with pytest.raises(IsADirectoryError, match=re.escape(f"-> '{path}'")):
        pytorch.save_checkpoint(str(path), [], state_dict={"epoch": 1})
    assert os.listdir(tmp_path) == ["checkpoint.bin"]


def test_the_next_save_removes_the_drafts_of_killed_ones(tmp_path):
    path = str(tmp_path / "checkpoint.bin")
    for _ in range(3):
        kill_a_save_midway(path)
        assert len(os.listdir(tmp_path)) == 1
    # Another rank that saves at the same time.
    with started(["sleep", "infinity"]) as rank:
        in_progress = f"checkpoint.bin.{rank.pid}.tmp"
        (tmp_path / in_progress).touch()
        pytorch.save_checkpoint(path, [], state_dict={"epoch": 2})
        assert sorted(os.listdir(tmp_path)) == ["checkpoint.bin", in_progress]
    assert pytorch.load_checkpoint(path, [], [], [])[3] == {"epoch": 2}


def kill_a_save_midway(path):
    killed_midway = python(f"""
        import resource, signal, torch, morvane.pytorch
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
        morvane.pytorch.save_checkpoint({path!r}, [torch.nn.Linear(500, 500)])
    """)
    run(killed_midway, status=-signal.SIGXFSZ)


def test_a_gpu_that_the_job_cannot_see_is_named_with_the_server(machine, tmp_path):
    elsewhere = gpu_emulator.Machine(tmp_path / "elsewhere", gpus=1)
    job = python("""
        import torch
        from morvane.pytorch import PyTorchMorvane
        job = PyTorchMorvane(torch.nn.Linear(1, 1), device="cuda")
        job.on_device_begin()
        job.get_device()
    """)
    with assigner(env=elsewhere.env) as server:
        errors = run([DUNMOR, "--", *job], {"KIV_SERVER": server.address}, status=1).stderr
    assert (
        f"RuntimeError: The server granted GPU {elsewhere.uuids[0]}, which this job cannot see "
        f"(CUDA_VISIBLE_DEVICES={','.join(machine.uuids)}): KIV_SERVER names {server.address}, "
        "which may be the server of another machine\n"
    ) in errors


@pytest.mark.parametrize(
    ("visible", "uuid", "index"),
    [("GPU-a", "GPU-a", 0), ("GPU-a,GPU-b,GPU-c", "GPU-c", 2), ("GPU-a,,GPU-b", "GPU-b", 2)],
)
def test_a_gpu_is_known_by_its_place_among_those_visible(monkeypatch, visible, uuid, index):
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible)
    assert pytorch.get_gpu_idx(uuid) == index


@pytest.mark.parametrize("uuid", ["GPU-", "GPU-a,GPU-b", ""])
def test_only_a_whole_visible_uuid_has_a_place(monkeypatch, uuid):
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "GPU-ab,GPU-b")
    with pytest.raises(RuntimeError, match=r"\(CUDA_VISIBLE_DEVICES=GPU-ab,GPU-b\)"):
        pytorch.get_gpu_idx(uuid)


@pytest.mark.parametrize(
    ("attribute", "value", "wrong"),
    [
        ("state_dict", [("epoch", 1)], "'state_dict' must be dict, not list"),
        ("models", (), "'models' must be list, not tuple"),
        ("schedulers", None, "'schedulers' must be list, not NoneType"),
    ],
)
def test_registered_objects_that_the_program_replaced_are_checked_at_a_save(
    monkeypatch, attribute, value, wrong
):
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    allocator = pytorch.PyTorchMorvane(torch.nn.Linear(1, 1), device="cuda")
    setattr(allocator, attribute, value)
    with pytest.raises(TypeError, match=rf"^save_checkpoint\(\) argument {wrong}$"):
        allocator.save_checkpoint()


def test_a_save_on_a_full_disk_says_so_with_the_path(server, tmp_path):
    top = tmp_path / "top"
    job = python("""
        import torch
        from morvane.pytorch import PyTorchMorvane
        PyTorchMorvane(torch.nn.Linear(500, 500), device="cuda").on_device_begin()
    """)
    # The hand-over to the GPU saves a checkpoint of 1 MB, which the limit cuts short.
    full_disk = ["prlimit", "--fsize=100000", DUNMOR, "--checkpoints-topdir", top, "--"]
    errors = run([*full_disk, *job], {"KIV_USE_RESTART": "1"}, status=1).stderr
    checkpoint = re.escape(str(top)) + r"/[-0-9a-f]{36}/checkpoint\.bin"
    assert re.search(rf"\nOSError: \[Errno 27\] File too large: '{checkpoint}'\n", errors), errors
    assert "During handling" not in errors and "unexpected pos" not in errors
    assert server.pool_is_free()


@pytest.mark.parametrize(
    ("options", "counts_on"),
    [({}, "cpu"), ({"capturable": True}, "cuda:1"), ({"fused": True}, "cuda:1")],
)
def test_optimizer_state_goes_where_pytorch_would_put_it(machine, options, counts_on):
    model = torch.nn.Linear(2, 1).cuda(1)
    adam = torch.optim.Adam(model.parameters(), **options)
    model(torch.ones(1, 2, device="cuda:1")).sum().backward()
    adam.step()
    # An optimizer that works through another, as a sharded one does.
    wrapper = SimpleNamespace(state={}, param_groups=[], optim=adam)
    state = adam.state[model.weight]
    for device in ["cpu", "cuda:1"]:
        model.to(device)
        pytorch.optimizer_to(wrapper, torch.device(device))
        assert str(state["exp_avg"].device) == device
    assert str(state["step"].device) == counts_on
    adam.step()


def test_state_movers_keep_each_tensor(machine):
    direct, nested, deeper, rate = (torch.ones(1) for _ in range(4))
    direct.grad = torch.ones(1)
    state = {"a": direct, "b": {"moment": nested, "more": {"x": deeper}}, "c": 5}
    pytorch.optimizer_to(SimpleNamespace(state=state), torch.device("cuda:1"))
    pytorch.scheduler_to(SimpleNamespace(rate=rate, other={"x": deeper}), torch.device("cuda:0"))
    devices = [str(tensor.device) for tensor in (direct, direct.grad, nested, deeper, rate)]
    assert devices == ["cuda:1", "cuda:1", "cuda:1", "cpu", "cuda:0"]


def test_two_ranks_each_get_a_gpu_and_give_it_back(server, machine, tmp_path):
    job = tmp_path / "job.py"
    job.write_text(f"""
import os, runpy, torch
from morvane.metrics import get_gpu_memory_used_by_process_nvml as memory_used
names = runpy.run_path({str(ROOT / "examples/train_distributed.py")!r})
allocator = names["allocator"]
assert os.listdir(allocator.tmp_dir) == []
print(f"kept {{memory_used(allocator.last_gpu_id, os.getpid())}}\\n", end="")
print(f"weights {{names['models'][0].module.weight.tolist()}}\\n", end="")
""")
    lines = run([*TORCHRUN, job]).stdout.splitlines()
    # Each rank keeps only its context on the GPU that it used last.
    assert [line for line in lines if line.startswith("kept")] == [
        f"kept {machine.context_memory}"
    ] * 2
    for epoch in range(2):
        devices = [line.split()[5] for line in lines if line.startswith(f"epoch {epoch}")]
        assert sorted(devices) == ["cuda:0,", "cuda:1,"]
    first, second = [line for line in lines if line.startswith("weights")]
    assert first == second
    assert server.pool_is_free()


def test_two_ranks_keep_their_wrappers_options_across_moves(server):
    # A head that forward leaves out needs find_unused_parameters, and buffers that are not
    # synchronised stay each rank's own.
    options = json.dumps(
        {
            "find_unused_parameters": True,
            "broadcast_buffers": False,
            "gradient_as_bucket_view": True,
            "bucket_cap_mb": 1,
        }
    )
    plain = run([*UNLENT_TORCHRUN, DISTRIBUTED_JOB, "plain", options]).stdout.splitlines()
    lent = run([*TORCHRUN, DISTRIBUTED_JOB, "lent", options]).stdout.splitlines()
    assert sorted(line for line in lent if line.startswith("rank ")) == sorted(plain)
    states = {line for line in plain if " state " in line}
    assert len({line.split()[-1] for line in states}) == 2, "the ranks' buffers should differ"
    assert server.pool_is_free()


def recording_hook(buckets, bucket):
    """A communication hook that notes each bucket and leaves it as it is."""
    buckets.append(bucket.index())
    done = torch.futures.Future()
    done.set_result(bucket.buffer())
    return done


# Sets of options that a program may give together, each other than its default.
KEPT_OPTIONS = [
    {},
    {
        "dim": 1,
        "find_unused_parameters": True,
        "gradient_as_bucket_view": True,
        "bucket_cap_mb": 0.25,
        "skip_all_reduce_unused_params": True,
        "batched_grad_copy": True,
        "forward_sync_buffers": False,
        "process_group": functools.partial(dist.new_group, [0]),
    },
    {"static_graph": True, "bucket_cap_mb_list": [0.25, 1], "broadcast_buffers": False},
]
# Options that a move does not carry as they were given.
NOT_KEPT = {
    "module",
    "device_ids",  # the new wrapper's devices are those of the moved module
    "output_device",
    "init_sync",  # a move never broadcasts: the ranks already agree
    "check_reduction",  # PyTorch ignores it
    "device_mesh",  # its process group is kept
    "mixed_precision",  # refused, as below
    "delay_all_reduce_named_params",
    "param_to_hook_all_reduce",
}


def test_every_option_of_the_wrapper_is_known():
    parameters = set(inspect.signature(DistributedDataParallel).parameters)
    known = NOT_KEPT.union(*KEPT_OPTIONS)
    assert parameters - known == set(), "DistributedDataParallel has options that moves ignore"
    assert known - parameters == set(), "DistributedDataParallel has lost options"


@pytest.fixture
def lone_rank(server, machine, monkeypatch):
    """This process as the one rank of a job, in a process group of its own."""
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", ",".join(machine.uuids))
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)
    yield
    dist.destroy_process_group()


def layers():
    return torch.nn.Sequential(
        torch.nn.Linear(300, 300), torch.nn.BatchNorm1d(300), torch.nn.Linear(300, 3)
    )


def is_plain(value):
    if isinstance(value, list):
        return all(isinstance(item, int) for item in value)
    return isinstance(value, (bool, int, float, str, set, type(None), dist.ProcessGroup))


def settings(wrapper):
    """All that a wrapper shows of its options: its plain attributes and what its reducer logs."""
    shown = {
        name: value
        for name, value in vars(wrapper).items()
        if not name.startswith("_") and is_plain(value)
    }
    logged = {f"logged {name}": value for name, value in wrapper._get_ddp_logging_data().items()}
    return shown | logged


@pytest.mark.parametrize("options", KEPT_OPTIONS, ids=lambda options: ",".join(options))
def test_a_move_keeps_the_wrappers_settings(lone_rank, options):
    net = layers()
    given = {name: value() if callable(value) else value for name, value in options.items()}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # for broadcast_buffers
        original = DistributedDataParallel(net, **given)
    buckets = []
    original.register_comm_hook(buckets, recording_hook)
    shown = settings(original)
    models = [original]
    allocator = fennic.FennicMorvane(models, device="cuda")

    allocator.on_device_begin()
    moved = models[0]
    assert moved is not original and moved.module is net
    assert settings(moved) == {**shown, "device_type": "cuda"}
    moved(torch.randn(4, 300, device=allocator.get_device())).sum().backward()
    assert buckets, "the program's communication hook was dropped"
    allocator.on_device_end()
    assert settings(models[0]) == shown
    allocator.finalize()


@pytest.mark.parametrize(
    "option, options",
    [
        ("mixed_precision", lambda net: {"mixed_precision": _MixedPrecision(torch.float16)}),
        (
            "delay_all_reduce_named_params",
            lambda net: {
                "delay_all_reduce_named_params": [("0.weight", net[0].weight)],
                "param_to_hook_all_reduce": net[2].weight,
            },
        ),
    ],
)
def test_a_move_refuses_a_wrapper_that_it_cannot_make_again(lone_rank, option, options):
    net = layers()
    models = [original := DistributedDataParallel(net, **options(net))]
    allocator = fennic.FennicMorvane(models, device="cuda")
    with pytest.raises(ValueError, match=f"built with {option} to another device"):
        allocator.on_device_begin()
    assert models == [original] and not net[0].weight.is_cuda
    allocator.finalize()


def test_each_private_member_of_pytorch_that_we_use_is_there(lone_rank):
    # Some members are set by the constructor, so only an instance has them.
    with warnings.catch_warnings():
        # A module that torch does not load by itself, and which warns of its use of TorchScript.
        warnings.simplefilter("ignore", DeprecationWarning)
        from torch.distributed.optim import ZeroRedundancyOptimizer
    from torch.utils._device import DeviceContext

    instances = {
        "Tensor": torch.ones(1, requires_grad=True),
        "utils._device.DeviceContext": DeviceContext("cpu"),
        "nn.parallel.DistributedDataParallel": DistributedDataParallel(torch.nn.Linear(1, 1)),
        "distributed.optim.ZeroRedundancyOptimizer": ZeroRedundancyOptimizer,
    }
    missing = []
    for path in torch_probe.private_members():
        owner, _, name = path.rpartition(".")
        try:
            found = instances[owner] if owner in instances else operator.attrgetter(owner)(torch)
            getattr(found, name)
        except AttributeError:
            missing.append(path)
    assert not missing, f"PyTorch {torch.__version__} lacks torch.{', torch.'.join(missing)}"


def test_a_failing_rank_ends_the_job(server, tmp_path):
    job = tmp_path / "job.py"
    job.write_text("""
import torch.distributed as dist
import torch_probe
from morvane.fennic import FennicMorvane
dist.init_process_group("gloo")
allocator = FennicMorvane(device="cuda", world_size=2, rank=dist.get_rank())
allocator.on_device_begin()
assert allocator.rank == 0, "rank 1 fails"
allocator.on_device_end()
""")
    assert "rank 1 fails" in run([*TORCHRUN, job], status=1).stderr
    assert server.pool_is_free()


def test_restart_mode_refuses_several_ranks(monkeypatch):
    monkeypatch.setenv("KIV_USE_RESTART", "1")
    with pytest.raises(RuntimeError, match="Restart mode cannot run a job of 2 ranks"):
        fennic.FennicMorvane(world_size=2)


def test_switched_off_the_classes_are_the_noop_allocator(machine):
    program = python("""
        from morvane import fennic, noop, pytorch
        assert pytorch.PyTorchMorvane is fennic.FennicMorvane is noop.NoopMorvane
        fennic.FennicMorvane(None, world_size=2, rank=1).on_device_begin(device="cuda")
    """)
    run([DUNMOR, "--without-kiv", "--", *program])


@pytest.mark.parametrize("nvml", ["missing", "failing"])
def test_switched_off_without_nvml_a_program_runs_on_the_cpu(request, nvml):
    broken = contextlib.nullcontext()
    if nvml == "failing":
        broken = request.getfixturevalue("machine").fail("nvmlInit")
    example = [sys.executable, ROOT / "examples/train.py", "--epochs", 3]
    with broken:
        result = run([DUNMOR, "--without-kiv", "--", *example], {"KIV_LOG_LEVEL": "WARNING"})
    assert [line.partition(":")[0] for line in result.stdout.splitlines()] == [
        f"epoch {epoch}" for epoch in range(3)
    ]
    (warning,) = result.stderr.splitlines()
    assert "NVML" in warning and "CPU" in warning


def test_switched_off_phases_add_no_exit_hooks(machine):
    program = python("""
        import atexit, torch
        from morvane.pytorch import PyTorchMorvane
        allocator = PyTorchMorvane(device="cuda")
        weights = torch.ones(4, device="cuda")
        def phase():
            allocator.on_device_begin()
            weights.mul_(1.5)
            allocator.on_device_end()
        phase()
        hooks = atexit._ncallbacks()
        for _ in range(100):
            phase()
        print(atexit._ncallbacks() - hooks)
    """)
    assert run([DUNMOR, "--without-kiv", "--", *program]).stdout == "0\n"


def test_the_restart_example(server):
    example = [DUNMOR, "--", sys.executable, ROOT / "examples/train_restart.py"]
    lines = run(example, {"KIV_USE_RESTART": "1"}).stdout.splitlines()
    assert [line.partition(":")[0] for line in lines] == ["epoch 0", "epoch 1"]


NCCL_JOB = Path(__file__).with_name("nccl_job.py")


@pytest.mark.parametrize("optimizer", [[], ["zero"]], ids=["sgd", "sharded"])
def test_ranks_over_nccl_keep_their_communicators_in_step_as_their_gpus_change(tmp_path, optimizer):
    """Three GPUs, and a rival that takes one or none of them before each phase."""
    machine = gpu_emulator.Machine(tmp_path / "machine", gpus=3)
    env = {**machine.env}
    plain = run([*UNLENT_TORCHRUN, NCCL_JOB, "plain", tmp_path, *optimizer], env).stdout
    plain = plain.splitlines()
    chance = random.Random(5)
    with assigner(env=env) as server:
        env["KIV_SERVER"] = server.address
        with started([*TORCHRUN, NCCL_JOB, "lent", tmp_path, *optimizer], env) as job:
            rival, held = server.client(), False
            for phase in range(10):
                ended = tmp_path / f"ended.{phase - 1}"
                if phase:
                    wait_until(lambda ended=ended: ended.exists() or job.poll() is not None)
                if held:
                    rival.Release()
                if held := chance.random() < 0.6:
                    assert rival.AllocRequest().assigned
                (tmp_path / f"go.{phase}").touch()
            output, errors = job.communicate(timeout=PATIENCE)
            if held:
                rival.Release()
        assert job.returncode == 0, errors
    lent = output.splitlines()
    placements = {
        tuple(line.split()[-1] for line in lent if line.startswith(f"phase {p} "))
        for p in range(10)
    }
    assert len(placements) > 2
    assert sorted(line for line in lent if " weights " in line) == sorted(plain)


RESEEDED_EACH_PHASE = """
import sys, torch
lent = sys.argv[1] == "lent"
if lent:
    from morvane.pytorch import PyTorchMorvane
    allocator = PyTorchMorvane(torch.nn.Linear(1, 1), device="cuda")
for epoch in range(3):
    torch.manual_seed(10 + epoch)
    if lent:
        allocator.on_device_begin()
    print(torch.rand(2, device=allocator.get_device() if lent else "cuda").tolist(), flush=True)
    if lent:
        allocator.on_device_end()
"""


def test_the_programs_own_seeding_between_phases_holds(server):
    plain = run(python(RESEEDED_EACH_PHASE) + ["plain"]).stdout
    assert run([DUNMOR, "--", *python(RESEEDED_EACH_PHASE), "lent"]).stdout == plain
