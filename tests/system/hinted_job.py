"""Trains a small model, one epoch per device phase, and tells the allocator what it expects to use.

Usage: hinted_job.py BYTES
"""

import sys
import time

import torch
from morvane.pytorch import PyTorchMorvane

EPOCHS = 5
# Stands in for loading data, which needs no GPU.
LOADING_SECONDS = 0.5

model = torch.nn.Sequential(torch.nn.Linear(8, 32), torch.nn.ReLU(), torch.nn.Linear(32, 1))
optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
allocator = PyTorchMorvane(model, optimizer, device="cuda")


def train_epoch(inputs):
    inputs = allocator.move_tensor_to_device(inputs)
    for batch in inputs.split(16):
        optimizer.zero_grad()
        loss = (model(batch) - batch.sum(1, keepdim=True)).square().mean()
        loss.backward()
        optimizer.step()
    return loss.item()


for epoch in range(EPOCHS):
    inputs = torch.randn(128, 8)
    time.sleep(LOADING_SECONDS)
    allocator.on_device_begin(memory_usage_hint=int(sys.argv[1]))
    loss = train_epoch(inputs)
    allocator.on_device_end()
    print(f"epoch {epoch}: loss {loss:.4f}")
allocator.finalize()
