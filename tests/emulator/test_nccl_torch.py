"""The emulated nccl backend of torch.distributed, under torchrun."""

import os
import subprocess
import sys

import pytest
import torch
import torch.distributed as dist
from gpu_emulator import Machine

RENDEZVOUS = ["--rdzv-backend=c10d", "--rdzv-endpoint=127.0.0.1:0", "--local-addr=127.0.0.1"]

# Each script reports with lines that start with "rank R:".
PREAMBLE = """
import gc, os, time, torch, torch.distributed as dist
def report(*words):
    # One write, which the other ranks' lines cannot break into.
    os.write(1, " ".join([f"rank {dist.get_rank()}:", *map(str, words)]).encode() + b"\\n")
"""


def run_ranks(tmp_path, source, ranks=2, gpus=2, machine=None):
    """Runs a script under torchrun on a machine of its own, and returns what its ranks report."""
    machine = machine or Machine(tmp_path / "machine", gpus=gpus)
    (tmp_path / "script.py").write_text(PREAMBLE + source)
    command = [sys.executable, "-m", "torch.distributed.run", f"--nproc-per-node={ranks}"]
    env = {**os.environ, **machine.env}
    result = subprocess.run(
        [*command, *RENDEZVOUS, tmp_path / "script.py"], env=env, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    reports = {}
    for line in result.stdout.splitlines():
        if line.startswith("rank "):
            rank, _, words = line.removeprefix("rank ").partition(": ")
            reports.setdefault(int(rank), []).append(words)
    return reports


COLLECTIVES = """
dist.init_process_group("nccl")
rank, size = dist.get_rank(), dist.get_world_size()
torch.cuda.set_device(rank)
gloo = dist.new_group(backend="gloo")
R = dist.ReduceOp

def random(device, count=1000, dtype=torch.float32):
    return (torch.randn(count, dtype=torch.float64) * 3).to(dtype).to(device)

def all_reduce(device, group, op, dtype):
    tensor = random(device, dtype=dtype)
    dist.all_reduce(tensor, op=op, group=group)
    return [tensor]

def broadcast(device, group):
    tensor = random(device)
    dist.broadcast(tensor, src=1, group=group)
    return [tensor]

def all_gather(device, group):
    outputs = [torch.empty(10, device=device) for _ in range(size)]
    dist.all_gather(outputs, random(device, 10), group=group)
    return outputs

def all_gather_into_tensor(device, group):
    output = torch.empty(10 * size, device=device)
    dist.all_gather_into_tensor(output, random(device, 10), group=group)
    return [output]

def reduce_scatter(device, group):
    output = torch.empty(7, device=device)
    dist.reduce_scatter(output, [random(device, 7) for _ in range(size)], group=group)
    return [output]

def reduce_scatter_tensor(device, group):
    output = torch.empty(7, device=device)
    dist.reduce_scatter_tensor(output, random(device, 7 * size), group=group)
    return [output]

def reduce(device, group):
    tensor = random(device)
    dist.reduce(tensor, dst=1, group=group)
    return [tensor] if rank == 1 else []

def gather(device, group):
    outputs = [torch.empty(5, device=device) for _ in range(size)] if rank == 0 else None
    dist.gather(random(device, 5), outputs, dst=0, group=group)
    return outputs or []

def scatter(device, group):
    output = torch.empty(5, device=device)
    inputs = [random(device, 5) for _ in range(size)] if rank == 0 else None
    dist.scatter(output, inputs, group=group)
    return [output]

def all_to_all_single(device, group):
    output = torch.empty(4 * size, device=device)
    dist.all_to_all_single(output, random(device, 4 * size), group=group)
    return [output]

def send_and_receive(device, group):
    tensor = random(device, 6)
    if rank == 0:
        dist.send(tensor, 1, group=group)
    elif rank == 1:
        dist.recv(tensor, 0, group=group)
    return [tensor]

calls = [(all_reduce, op, dtype) for op in (R.SUM, R.MIN, R.MAX, R.PRODUCT)
         for dtype in (torch.float32, torch.bfloat16, torch.int64)]
calls += [(call,) for call in (broadcast, all_gather, all_gather_into_tensor, reduce_scatter,
          reduce_scatter_tensor, reduce, gather, scatter, all_to_all_single, send_and_receive)]
for call, *arguments in calls:
    results = []
    for device, group in (("cuda", None), ("cpu", gloo)):
        torch.manual_seed(rank)
        results.append([tensor.cpu() for tensor in call(device, group, *arguments)])
    nccl, expected = results
    assert all(tensor.device == torch.device("cpu") for tensor in nccl)
    same = len(nccl) == len(expected) and all(
        a.dtype == b.dtype and torch.equal(a, b) for a, b in zip(nccl, expected))
    report(call.__name__, *map(str, arguments), "equal" if same else "differs")

tensor = torch.full((3,), rank + 1.0, device="cuda")
dist.all_reduce(tensor, op=R.AVG)
report("average", tensor.tolist())
objects = [{"from": rank}]
dist.broadcast_object_list(objects, src=size - 1)
report("object", objects[0]["from"])
# Only the root's tensor receives the result.
tensor = torch.full((2,), rank + 1.0, device="cuda")
dist.reduce(tensor, dst=0)
report("reduced", tensor.tolist())
dist.destroy_process_group()
"""


@pytest.mark.parametrize("ranks", [2, 3])
def test_collectives_equal_gloos_bit_for_bit(tmp_path, ranks):
    reports = run_ranks(tmp_path, COLLECTIVES, ranks=ranks, gpus=ranks)
    assert sorted(reports) == list(range(ranks))
    average = sum(range(1, ranks + 1)) / ranks
    total = float(sum(range(1, ranks + 1)))
    for rank, lines in reports.items():
        assert [line for line in lines if not line.endswith(" equal")] == [
            f"average {[average] * 3}",
            f"object {ranks - 1}",
            f"reduced {[total if rank == 0 else rank + 1.0] * 2}",
        ]
        assert len(lines) == 25


DDP = """
from torch import nn
# With no backend named, PyTorch picks nccl for a machine with CUDA.
dist.init_process_group()
rank = dist.get_rank()
torch.cuda.set_device(rank)
gloo = dist.new_group(backend="gloo")

def train(group):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.ReLU(), nn.Linear(8, 2)).cuda()
    wrapper = nn.parallel.DistributedDataParallel(model, process_group=group)
    optimizer = torch.optim.SGD(wrapper.parameters(), lr=0.1)
    torch.manual_seed(1 + rank)
    for _ in range(3):
        optimizer.zero_grad()
        wrapper(torch.randn(5, 4, device="cuda")).square().sum().backward()
        optimizer.step()
    return {name: tensor.cpu() for name, tensor in model.state_dict().items()}

report("backend", dist.group.WORLD.name())
nccl, expected = train(None), train(gloo)
report("equal", all(torch.equal(nccl[name], expected[name]) for name in expected))
report("communicators", dist.group.WORLD._emulated_communicators())
gc.collect()
dist.destroy_process_group()
"""


def test_distributed_data_parallel_equals_gloos(tmp_path):
    reports = run_ranks(tmp_path, DDP)
    for rank in (0, 1):
        assert reports[rank] == ["backend nccl", "equal True", f"communicators {{{rank}: 0}}"]


BARRIER = """
dist.init_process_group("nccl")
rank = dist.get_rank()
# On device 0 for both, the barrier would find one GPU twice.
torch.cuda.set_device(1 - rank)
dist.barrier()
report("after barrier", dist.group.WORLD._emulated_communicators())
tensor = torch.ones(1, device=1 - rank)
dist.all_reduce(tensor)
report("after all_reduce", tensor.item(), dist.group.WORLD._emulated_communicators())
dist.barrier(device_ids=[rank])
report("after barrier on", rank, dist.group.WORLD._emulated_communicators())
dist.destroy_process_group()
"""


def test_a_barrier_runs_on_the_current_device(tmp_path):
    reports = run_ranks(tmp_path, BARRIER)
    for rank in (0, 1):
        other = 1 - rank
        assert reports[rank] == [
            f"after barrier {{{other}: 0}}",
            f"after all_reduce 2.0 {{{other}: 0}}",
            f"after barrier on {rank} {{{other}: 0, {rank}: 1}}",
        ]


MISMATCH = """
dist.init_process_group("nccl")
rank = dist.get_rank()
torch.cuda.set_device(1 - rank)
dist.all_reduce(torch.ones(1, device="cuda"))
# Rank 0 goes on with its communicator #0 for cuda:1. Rank 1 moves to cuda:1, where its barrier
# makes it create a communicator #1, which rank 0 never joins.
torch.cuda.set_device(1)
start = time.monotonic()
try:
    if rank == 0:
        dist.all_reduce(torch.ones(3, device="cuda"))
    else:
        dist.barrier()
except RuntimeError as error:
    report(f"{time.monotonic() - start:.1f} s:", error)
dist.destroy_process_group()
"""


def test_mismatched_communicators_fail_fast_rather_than_hang(tmp_path):
    reports = run_ranks(tmp_path, MISMATCH)
    mismatch = (
        "The ranks' NCCL communicators do not match, and real NCCL would hang here: rank 0 waits in"
        " all_reduce (3 float32), its collective #1 on communicator #0 (cuda:1), while rank 1 waits"
        " to create communicator #1 (for cuda:1)."
    )
    mirrored = (
        "The ranks' NCCL communicators do not match, and real NCCL would hang here: rank 1 waits to"
        " create communicator #1 (for cuda:1), while rank 0 waits in all_reduce (3 float32), its"
        " collective #1 on communicator #0 (cuda:1)."
    )
    for rank in (0, 1):
        [line] = reports[rank]
        seconds, _, message = line.partition(" s: ")
        assert float(seconds) < 30
        assert message in (
            mismatch,
            mirrored,
            f"rank 0 failed: {mismatch}",
            f"rank 1 failed: {mirrored}",
        )


DUPLICATE = """
# Ranks that see the GPUs in different orders, so that one physical GPU has two indices.
os.environ["CUDA_VISIBLE_DEVICES"] = "1" if os.environ["LOCAL_RANK"] == "0" else "0,1"
dist.init_process_group("nccl")
rank = dist.get_rank()
device = torch.device("cuda", rank)
try:
    dist.all_reduce(torch.ones(1, device=device))
except RuntimeError as error:
    report(type(error).__name__, error)
dist.destroy_process_group()
"""


def test_two_ranks_on_one_gpu_are_refused(tmp_path):
    machine = Machine(tmp_path / "machine", gpus=2)
    reports = run_ranks(tmp_path, DUPLICATE, machine=machine)
    message = (
        "DistBackendError NCCL error in all_reduce: invalid usage: Duplicate GPU detected: rank 0"
        f" (cuda:0) and rank 1 (cuda:1) are both on {machine.uuids[1]}, in communicator #0."
    )
    for rank in (0, 1):
        [line] = reports[rank]
        assert line.startswith(message)


SLOW = """
dist.init_process_group("nccl")
rank = dist.get_rank()
torch.cuda.set_device(rank)
tensor = torch.ones(1, device="cuda")
for _ in range(2):
    start = time.monotonic()
    if rank == 1:
        time.sleep(3)
    dist.all_reduce(tensor)
    report(f"{tensor.item():.0f} after {time.monotonic() - start:.0f} s")
dist.destroy_process_group()
"""


def test_a_slow_peer_is_waited_for(tmp_path):
    # It waits in the communicator's creation, and then in a collective.
    reports = run_ranks(tmp_path, SLOW)
    assert reports[0] == reports[1] == ["2 after 3 s", "4 after 3 s"]


EXITED = """
dist.init_process_group("nccl")
rank = dist.get_rank()
if rank == 0:
    start = time.monotonic()
    try:
        dist.all_reduce(torch.ones(1, device="cuda"))
    except RuntimeError as error:
        report(f"{time.monotonic() - start < 30}:", error)
"""


def test_a_rank_that_exited_is_not_waited_for(tmp_path):
    [line] = run_ranks(tmp_path, EXITED)[0]
    assert line.startswith("True: rank 1 ")
    assert line.endswith(", and rank 0 waits for it: real NCCL would hang here")


@pytest.fixture
def one_rank(tmp_path, monkeypatch):
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    with Machine(tmp_path / "machine", gpus=2).activate():
        dist.init_process_group("nccl", store=dist.HashStore(), rank=0, world_size=1)
        try:
            yield
        finally:
            dist.destroy_process_group()


@pytest.mark.usefixtures("one_rank")
def test_only_tensors_on_one_gpu_are_taken():
    with pytest.raises(RuntimeError, match="No backend type associated with device type cpu"):
        dist.all_reduce(torch.ones(2))
    with pytest.raises(ValueError, match="Tensors must be on a single GPU device"):
        dist.all_gather([torch.empty(2, device="cuda:1")], torch.ones(2, device="cuda:0"))
    with pytest.raises(ValueError, match="Cannot use .*BAND with NCCL"):
        dist.all_reduce(torch.ones(2, dtype=torch.int32, device="cuda"), op=dist.ReduceOp.BAND)
    tensor = torch.ones(2, device="cuda:1")
    dist.all_reduce(tensor)
    assert tensor.tolist() == [1, 1]
    assert dist.group.WORLD._emulated_communicators() == {1: 0}


MIXED = """
dist.init_process_group("cpu:gloo,cuda:nccl")
rank = dist.get_rank()
torch.cuda.set_device(rank)
model = torch.nn.Linear(1, 1, bias=False)
torch.nn.init.constant_(model.weight, 5 + rank)
for device in ("cuda", "cpu", "cuda"):
    wrapper = torch.nn.parallel.DistributedDataParallel(model.to(device))
    for _ in range(3):
        model.zero_grad()
        wrapper(torch.tensor([1.0 + rank], device=device)).backward()
        report(device, model.weight.item(), model.weight.grad.item())
    dist.barrier()
report("communicators", dist.group.WORLD._emulated_communicators())
del wrapper
gc.collect()
dist.destroy_process_group()
"""


def test_gloo_beside_nccl_takes_the_cpu_tensors(tmp_path):
    reports = run_ranks(tmp_path, MIXED)
    for rank in (0, 1):
        steps = [f"{device} 5.0 1.5" for device in ("cuda", "cpu", "cuda") for _ in range(3)]
        assert reports[rank] == [*steps, f"communicators {{{rank}: 0}}"]


SYNC_BATCH_NORM = """
import copy
dist.init_process_group("nccl")
rank, size = dist.get_rank(), dist.get_world_size()
torch.cuda.set_device(rank)
torch.manual_seed(0)
batch, scale = torch.randn(8, 3, 4, 4, requires_grad=True), torch.randn(8, 3, 4, 4)
plain = torch.nn.BatchNorm2d(3)
synced = torch.nn.SyncBatchNorm.convert_sync_batchnorm(copy.deepcopy(plain)).cuda()
expected = plain(batch)
(expected * scale).sum().backward()

part = slice(rank * 8 // size, (rank + 1) * 8 // size)
mine = batch.detach()[part].cuda().requires_grad_()
output = synced(mine)
(output * scale[part].cuda()).sum().backward()
# Each rank has the gradient of its own part of the batch.
for parameter in synced.parameters():
    dist.all_reduce(parameter.grad)
close = [
    torch.allclose(output.cpu(), expected.detach()[part], atol=1e-6),
    torch.allclose(mine.grad.cpu(), batch.grad[part], atol=1e-6),
    *(torch.allclose(s.cpu(), p, atol=1e-6) for s, p in zip(synced.buffers(), plain.buffers())),
    *(torch.allclose(s.grad.cpu(), p.grad, atol=1e-5)
      for s, p in zip(synced.parameters(), plain.parameters())),
]
report(*close)
dist.destroy_process_group()
"""


def test_sync_batch_norm_equals_batch_norm_on_the_whole_batch(tmp_path):
    reports = run_ranks(tmp_path, SYNC_BATCH_NORM)
    assert reports == {rank: ["True " * 6 + "True"] for rank in (0, 1)}


def test_a_group_bound_to_a_device_refuses_the_others(tmp_path, monkeypatch):
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    with Machine(tmp_path / "machine", gpus=2).activate():
        bound = torch.device("cuda:1")
        dist.init_process_group(
            "nccl", store=dist.HashStore(), rank=0, world_size=1, device_id=bound
        )
        try:
            dist.all_reduce(torch.ones(2, device=bound))
            with pytest.raises(dist.DistBackendError, match="not on device passed to init_proc"):
                dist.all_reduce(torch.ones(2, device="cuda:0"))
            assert dist.group.WORLD._emulated_communicators() == {1: 0}
        finally:
            dist.destroy_process_group()
