"""One process that borrows a GPU for each epoch, and prepares its data without one.

dunmor -- python train.py
"""

import argparse
import time

import torch
from morvane.pytorch import PyTorchMorvane

parser = argparse.ArgumentParser()
parser.add_argument("--epochs", type=int, default=3)
parser.add_argument("--cpu-seconds", type=float, default=0, help="stands in for loading data")
parser.add_argument("--gpu-seconds", type=float, default=0, help="stands in for a larger model")
args = parser.parse_args()

model = torch.nn.Sequential(torch.nn.Linear(8, 32), torch.nn.ReLU(), torch.nn.Linear(32, 1))
optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
allocator = PyTorchMorvane(model, optimizer, device="cuda")


def train_epoch(inputs):
    inputs = allocator.move_tensor_to_device(inputs)
    for batch in inputs.split(64):
        optimizer.zero_grad()
        loss = (model(batch) - batch.sum(1, keepdim=True)).square().mean()
        loss.backward()
        optimizer.step()
    time.sleep(args.gpu_seconds)
    return loss.item()


for epoch in range(args.epochs):
    inputs = torch.randn(512, 8)
    time.sleep(args.cpu_seconds)

    allocator.on_device_begin()  # Waits for a GPU, and moves the model and the optimizer to it.
    loss = train_epoch(inputs)  # A function, so that none of its tensors stays on the GPU.
    allocator.on_device_end()  # Moves them back, and returns the GPU.
    print(f"epoch {epoch}: loss {loss:.4f}")

allocator.finalize()
