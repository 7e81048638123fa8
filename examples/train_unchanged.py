"""A plain PyTorch program. In the automatic mode it holds a GPU only while it trains.

KIV_ENABLE_AUTO=1 dunmor -- python train_unchanged.py --cpu-seconds 5
"""

import argparse
import time

import torch

parser = argparse.ArgumentParser()
parser.add_argument("--epochs", type=int, default=3)
parser.add_argument("--cpu-seconds", type=float, default=0, help="stands in for loading data")
args = parser.parse_args()

device = torch.device("cuda")
model = torch.nn.Linear(8, 1).to(device)
optimizer = torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.5)

for epoch in range(args.epochs):
    batches = torch.randn(8, 64, 8)
    time.sleep(args.cpu_seconds)

    for batch in batches.to(device):
        optimizer.zero_grad()
        loss = torch.nn.functional.mse_loss(model(batch), batch.sum(1, keepdim=True))
        loss.backward()
        optimizer.step()
    print(f"epoch {epoch}: loss {loss.item():.4f} on {loss.device}")
