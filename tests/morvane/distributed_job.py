"""Trains under DistributedDataParallel with the wrapper's options given as JSON. Each rank prints
its wrapper's settings in each phase and a digest of its model's final state.

Usage: torchrun --nproc-per-node 2 distributed_job.py lent|plain OPTIONS
"""

import gc
import hashlib
import json
import sys

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

PHASES = 2
SETTINGS = ["find_unused_parameters", "gradient_as_bucket_view", "broadcast_buffers"]


class Net(torch.nn.Module):
    """Its second head is for a later stage of training, so forward leaves it out."""

    def __init__(self):
        super().__init__()
        self.body = torch.nn.Sequential(
            torch.nn.Linear(4, 16), torch.nn.BatchNorm1d(16), torch.nn.ReLU()
        )
        self.head = torch.nn.Linear(16, 1)
        self.later_head = torch.nn.Linear(16, 3)

    def forward(self, inputs):
        return self.head(self.body(inputs))


mode, options = sys.argv[1], json.loads(sys.argv[2])
dist.init_process_group("gloo")
rank = dist.get_rank()
torch.manual_seed(0)
net = Net()
# Each rank sees its own data, so buffers that are not synchronised differ between the ranks.
data = torch.Generator().manual_seed(rank)


def train_phase(model, device):
    for _ in range(4):
        inputs = torch.randn(8, 4, generator=data).to(device)
        optimizer.zero_grad()
        (model(inputs) - inputs.sum(1, keepdim=True)).square().mean().backward()
        optimizer.step()


def report(phase, model):
    settings = {name: getattr(model, name) for name in SETTINGS}
    settings["bucket_bytes_cap"] = model.bucket_bytes_cap
    print(f"rank {rank} phase {phase} {json.dumps(settings, sort_keys=True)}\n", end="")


if mode == "plain":
    torch.cuda.set_device(rank)
    models = [DistributedDataParallel(net.cuda(), device_ids=[rank], **options)]
    optimizer = torch.optim.SGD(models[0].parameters(), lr=0.05, momentum=0.5)
    for phase in range(PHASES):
        train_phase(models[0], "cuda")
        report(phase, models[0])
else:
    from morvane.fennic import FennicMorvane

    models = [DistributedDataParallel(net, **options)]
    optimizer = torch.optim.SGD(models[0].parameters(), lr=0.05, momentum=0.5)
    allocator = FennicMorvane(
        models, optimizer, device="cuda", world_size=dist.get_world_size(), rank=rank
    )
    for phase in range(PHASES):
        allocator.on_device_begin()
        train_phase(models[0], allocator.get_device())
        report(phase, models[0])
        allocator.on_device_end()
    allocator.finalize()

state = b"".join(value.cpu().numpy().tobytes() for value in net.state_dict().values())
print(f"rank {rank} state {hashlib.sha256(state).hexdigest()}\n", end="")
# The wrappers hold the process group in reference cycles. Left to the collector at exit, the group
# outlives the interpreter, and its worker thread can abort the process as it drops its last work.
models.clear()
gc.collect()
dist.destroy_process_group()
