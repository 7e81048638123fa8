"""DistributedDataParallel: each rank borrows its own GPU for each epoch.

dunmor -- torchrun --standalone --nproc-per-node 2 train_distributed.py
"""

import torch
import torch.distributed as dist
from morvane.fennic import FennicMorvane
from torch.nn.parallel import DistributedDataParallel

# The model spends time on the CPU too. With NCCL, write "cpu:gloo,cuda:nccl".
dist.init_process_group("gloo")
rank = dist.get_rank()

# Each move puts a new wrapper into this list, so always take the model from it.
models = [DistributedDataParallel(torch.nn.Linear(8, 1))]
optimizer = torch.optim.SGD(models[0].parameters(), lr=0.05, momentum=0.5)
allocator = FennicMorvane(
    models, optimizer, device="cuda", world_size=dist.get_world_size(), rank=rank
)


def train_epoch(model):
    for batch in allocator.move_tensor_to_device(torch.randn(256, 8)).split(64):
        optimizer.zero_grad()
        loss = (model(batch) - batch.sum(1, keepdim=True)).square().mean()
        loss.backward()
        optimizer.step()
    return loss.item()


for epoch in range(2):
    allocator.on_device_begin()
    loss = train_epoch(models[0])
    print(f"epoch {epoch}: rank {rank} on {allocator.get_device()}, loss {loss:.4f}\n", end="")
    allocator.on_device_end()

allocator.finalize()
dist.destroy_process_group()
