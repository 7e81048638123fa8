"""Trains a model with dropout as programs written for one GPU do: it counts the GPUs and wraps the
model for several, asks torch.cuda about its device, streams and memory, seeds the GPU apart, and
resumes from a checkpoint. Between epochs it waits for a line.

Usage: device_job.py FOLDER
"""

import hashlib
import os
import sys
from pathlib import Path

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset


def pause():
    print(os.getpid(), flush=True)
    sys.stdin.readline()


torch.manual_seed(0)
torch.cuda.manual_seed(1)
model = nn.Sequential(nn.Linear(6, 32), nn.ReLU(), nn.Dropout(0.3), nn.Linear(32, 3))
if torch.cuda.device_count() > 1:
    model = nn.DataParallel(model)
device = torch.device("cuda", torch.cuda.current_device())
model.to(device)
optimizer = torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9)
inputs, labels = torch.randn(64, 6), torch.randint(3, (64,))
loader = DataLoader(TensorDataset(inputs, labels), batch_size=16, shuffle=True, pin_memory=True)
checkpoint = Path(sys.argv[1]) / "checkpoint.pt"
answers, results = [], []

for epoch in range(4):
    if epoch:
        pause()
    if epoch == 2:
        state = torch.load(checkpoint, map_location="cuda")
        model.load_state_dict(state["model"])
        optimizer.load_state_dict(state["optimizer"])
        torch.cuda.set_rng_state(state["generator"].cpu())
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        for batch, label in loader:
            outputs = model(batch.to(device, non_blocking=True))
            loss = nn.functional.cross_entropy(outputs, label.to(device, non_blocking=True))
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    done = torch.cuda.Event()
    done.record()
    torch.cuda.synchronize()
    free, total = torch.cuda.mem_get_info()
    answers.append((torch.cuda.device_count(), torch.cuda.current_device(), total, free < total))
    results.append(torch.cuda.get_rng_state())
    if epoch == 1:
        state = {"model": model.state_dict(), "optimizer": optimizer.state_dict()}
        torch.save({**state, "generator": torch.cuda.get_rng_state()}, checkpoint)

# Saved where the program's device was cuda:0, so it loads there as it is.
results += torch.load(checkpoint)["model"].values()
results += [*model.parameters(), outputs]
digest = hashlib.sha256(repr([tensor.tolist() for tensor in results]).encode()).hexdigest()
print("result", digest, answers)
