"""Trains models of several kinds in plain PyTorch. Between epochs it waits for a line."""

import copy
import hashlib
import os
import sys

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset


class Transformer(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(5, 8)
        self.layer = nn.TransformerEncoderLayer(8, 2, 16, dropout=0, batch_first=True)
        self.head = nn.Linear(8, 5, bias=False)
        self.head.weight = self.embedding.weight

    def forward(self, tokens):
        return self.head(self.layer(self.embedding(tokens))).mean(1)


torch.manual_seed(0)
convolutions = nn.Sequential(nn.Conv2d(1, 5, 3), nn.BatchNorm2d(5), nn.Flatten()).cuda()
transformer = Transformer().to("cuda")
normed = nn.Sequential(nn.LayerNorm(4), nn.Linear(4, 5)).to(0)
models = nn.ModuleList([normed, convolutions, transformer])
initial = copy.deepcopy(models)
optimizer = torch.optim.Adam(models.parameters(), lr=0.01)

columns = torch.randn(8, 4), torch.randn(8, 1, 3, 3), torch.randint(5, (8, 3)), torch.arange(8) % 5
loader = DataLoader(TensorDataset(*columns), batch_size=4, shuffle=True, num_workers=2)

for epoch in range(3):
    if epoch > 0:
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    for *inputs, labels in loader:
        outputs = sum(model(batch.to(0)) for model, batch in zip(models, inputs, strict=True))
        loss = nn.functional.cross_entropy(outputs, labels.cuda())
        optimizer.zero_grad()
        loss.backward()
        nn.utils.clip_grad_norm_(models.parameters(), 0.5)
        optimizer.step()

state = [*models.state_dict().values(), *initial.parameters()]
weights = hashlib.sha256(repr([tensor.tolist() for tensor in state]).encode()).hexdigest()
print("result", weights, {str(tensor.device) for tensor in state}, repr(loss.detach()))
