"""Trains under DistributedDataParallel over NCCL, for PHASES phases, and prints each rank's final
weights. Lent, rank 0 makes the file FOLDER/ended.N after each phase, once the GPUs are given back,
and waits for FOLDER/go.N before the next, so that a test can move other jobs meanwhile.

Usage: torchrun --nproc-per-node 2 nccl_job.py lent|plain FOLDER [zero]

With `zero`, the optimizer is a ZeroRedundancyOptimizer, whose ranks each keep a shard of Adam's
state.
"""

import gc
import os
import sys
import time

import torch
import torch.distributed as dist
from torch.distributed.optim import ZeroRedundancyOptimizer
from torch.nn.parallel import DistributedDataParallel

PHASES = 10
mode, folder, *options = sys.argv[1:]
dist.init_process_group("cpu:gloo,cuda:nccl")
rank = dist.get_rank()
torch.manual_seed(0)
net = torch.nn.Sequential(
    torch.nn.Linear(4, 8), torch.nn.ReLU(), torch.nn.Dropout(0.3), torch.nn.Linear(8, 1)
)
data = torch.Generator().manual_seed(rank)


def train_phase(model, device):
    for _ in range(2):
        inputs = torch.randn(8, 4, generator=data).to(device)
        optimizer.zero_grad()
        (model(inputs) - inputs.sum(1, keepdim=True)).square().mean().backward()
        optimizer.step()


def optimizer_of(model):
    if options == ["zero"]:
        return ZeroRedundancyOptimizer(model.parameters(), torch.optim.Adam, lr=0.05)
    return torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.5)


def wait_for(path):
    while not os.path.exists(path):
        time.sleep(0.01)


if mode == "plain":
    torch.cuda.set_device(rank)
    models = [DistributedDataParallel(net.cuda())]
    optimizer = optimizer_of(models[0])
    for _ in range(PHASES):
        train_phase(models[0], "cuda")
else:
    from morvane.fennic import FennicMorvane

    models = [DistributedDataParallel(net)]
    optimizer = optimizer_of(models[0])
    allocator = FennicMorvane(
        models, optimizer, device="cuda", world_size=dist.get_world_size(), rank=rank
    )
    for phase in range(PHASES):
        if rank == 0:
            wait_for(os.path.join(folder, f"go.{phase}"))
        allocator.on_device_begin()
        print(f"phase {phase} rank {rank} on {allocator.last_gpu_id}\n", end="", flush=True)
        train_phase(models[0], allocator.get_device())
        allocator.on_device_end()
        if rank == 0:
            open(os.path.join(folder, f"ended.{phase}"), "w").close()
    allocator.finalize()

weights = [
    round(value, 6)
    for value in torch.cat([p.detach().cpu().flatten() for p in net.parameters()]).tolist()
]
print(f"rank {rank} weights {weights}\n", end="")
# The wrappers hold the process group in reference cycles; see distributed_job.py.
models.clear()
gc.collect()
dist.destroy_process_group()
