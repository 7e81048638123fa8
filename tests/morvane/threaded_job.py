"""Plain PyTorch code that puts its model on the GPU in a pool of threads, as loaders of pretrained
weights do, and trains it with dropout in a thread of its own, which seeds the GPU's generator.
Between epochs it waits for a line."""

import hashlib
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

torch.manual_seed(0)
model = nn.Sequential(
    nn.Linear(6, 16), nn.LayerNorm(16), nn.ReLU(), nn.Dropout(0.3), nn.Linear(16, 4)
)
with ThreadPoolExecutor(4) as pool:
    list(pool.map(lambda layer: layer.to("cuda"), model))
optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
loader = DataLoader(TensorDataset(torch.randn(32, 6), torch.randint(4, (32,))), batch_size=8)


class Epoch(threading.Thread):
    def run(self):
        torch.cuda.manual_seed(7)
        for batch, label in loader:
            loss = nn.functional.cross_entropy(model(batch.cuda()), label.cuda())
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()


for epoch in range(3):
    if epoch > 0:
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    thread = Epoch()
    thread.start()
    thread.join()

state = model.state_dict().values()
weights = hashlib.sha256(repr([tensor.tolist() for tensor in state]).encode()).hexdigest()
print("result", weights, {str(tensor.device) for tensor in state})
