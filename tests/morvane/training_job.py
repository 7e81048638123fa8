"""Trains with every kind of state, and prints a digest of the weights.

Usage: training_job.py lent|plain
"""

import hashlib
import os
import random
import sys

import numpy
import torch

EPOCHS = 2

random.seed(1)
numpy.random.seed(2)
torch.manual_seed(3)
model = torch.nn.Sequential(
    torch.nn.Linear(4, 16), torch.nn.BatchNorm1d(16), torch.nn.Dropout(), torch.nn.Linear(16, 1)
)
optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
scheduler = torch.optim.lr_scheduler.ExponentialLR(optimizer, 0.5)


def train_epoch(device):
    for _ in range(3):
        inputs = torch.randn(8, 4) * random.random() + numpy.random.rand()
        optimizer.zero_grad()
        model(inputs.to(device)).square().mean().backward()
        optimizer.step()
    scheduler.step()


if sys.argv[1] == "plain":
    model.cuda()
    for _ in range(EPOCHS):
        train_epoch("cuda")
else:
    from morvane.metrics import get_gpu_memory_used_by_process_nvml as memory_used
    from morvane.pytorch import PyTorchMorvane

    job = PyTorchMorvane(model, optimizer, scheduler, device="cuda")
    job.load_checkpoint()
    for epoch in range(job.state_dict.get("epoch", 0), EPOCHS):
        job.on_device_begin()
        train_epoch(job.get_device())
        used = memory_used(job.last_gpu_id, os.getpid())
        context = used - torch.cuda.memory_reserved(job.get_device())
        assert context > 0
        print(job.last_gpu_id)
        sys.stdin.readline()
        job.update_state_dict(epoch=epoch + 1)
        job.on_device_end()
        # The process keeps only its context.
        assert memory_used(job.last_gpu_id, os.getpid()) == context
    job.finalize()

weights = b"".join(value.cpu().numpy().tobytes() for value in model.state_dict().values())
print(hashlib.sha256(weights).hexdigest())
