"""The PyTorch and DistributedDataParallel allocators, on emulated GPUs."""

import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

import pytest
import torch
from support import PATIENCE, ROOT, assigner, command, python, run, started

from morvane import fennic, pytorch

DUNMOR = command("dunmor")
TRAINING_JOB = [sys.executable, Path(__file__).with_name("training_job.py")]
TORCHRUN = [DUNMOR, "--", "torchrun", "--standalone", "--nproc-per-node", 2]


@pytest.fixture(autouse=True)
def commands_on_the_path(monkeypatch):
    monkeypatch.setenv("PATH", str(Path(DUNMOR).parent), prepend=os.pathsep)


def test_lending_does_not_change_the_weights(machine, monkeypatch):
    expected = run([*TRAINING_JOB, "plain"]).stdout
    lent = [DUNMOR, "--", *TRAINING_JOB, "lent"]
    with assigner("--gpus", 1) as server:
        result = run(lent, {"KIV_SERVER": server.address}, stdin=subprocess.DEVNULL)
    assert result.stdout == f"{machine.uuids[1]}\n" * 2 + expected

    with assigner() as server, ThreadPoolExecutor(1) as background:
        monkeypatch.setenv("KIV_SERVER", server.address)
        with started(lent, {"KIV_USE_RESTART": "1"}, stdin=-1) as job:
            first_gpu = job.stdout.readline().strip()
            # One rival takes the other GPU, and the next waits for the job's.
            rivals = server.client(), server.client()
            rivals[0].AllocRequest()
            waiting = background.submit(rivals[1].AllocRequest)
            job.stdin.close()
            assert waiting.result(PATIENCE).gpu_info_list[0].gpu_uuid == first_gpu
            rivals[0].Release()
            assert {first_gpu, job.stdout.readline().strip()} == set(machine.uuids)
            assert job.stdout.read() == expected
            assert job.wait(PATIENCE) == 0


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


def test_state_movers_keep_each_tensor(machine):
    direct, nested, deeper, rate = (torch.ones(1) for _ in range(4))
    direct.grad = torch.ones(1)
    state = {"a": direct, "b": {"moment": nested, "more": {"x": deeper}}, "c": 5}
    pytorch.optimizer_to(SimpleNamespace(state=state), torch.device("cuda:1"))
    pytorch.scheduler_to(SimpleNamespace(rate=rate, other={"x": deeper}), torch.device("cuda:0"))
    devices = [str(tensor.device) for tensor in (direct, direct.grad, nested, deeper, rate)]
    assert devices == ["cuda:1", "cuda:1", "cuda:1", "cpu", "cuda:0"]


def test_two_ranks_each_get_a_gpu_and_give_it_back(server, tmp_path):
    job = tmp_path / "job.py"
    job.write_text(f"""
import os, runpy, torch
from morvane.metrics import get_gpu_memory_used_by_process_nvml as memory_used
names = runpy.run_path({str(ROOT / "examples/train_distributed.py")!r})
allocator = names["allocator"]
assert os.listdir(allocator.tmp_dir) == []
assert not memory_used(allocator.last_gpu_id, os.getpid())
print(f"weights {{names['models'][0].module.weight.tolist()}}\\n", end="")
""")
    lines = run([*TORCHRUN, job]).stdout.splitlines()
    for epoch in range(2):
        devices = [line.split()[5] for line in lines if line.startswith(f"epoch {epoch}")]
        assert sorted(devices) == ["cuda:0,", "cuda:1,"]
    first, second = [line for line in lines if line.startswith("weights")]
    assert first == second
    assert server.pool_is_free()


def test_a_failing_rank_ends_the_job(server, tmp_path):
    job = tmp_path / "job.py"
    job.write_text("""
import torch.distributed as dist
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


def test_the_restart_example(server):
    example = [DUNMOR, "--", sys.executable, ROOT / "examples/train_restart.py"]
    lines = run(example, {"KIV_USE_RESTART": "1"}).stdout.splitlines()
    assert [line.partition(":")[0] for line in lines] == ["epoch 0", "epoch 1"]
