"""Plain PyTorch code that reaches PyTorch's C++ other than by torch calls: autocast, TorchScript,
torch.func, custom autograd functions and torch.compile. Wherever it may pause, it prints its
process id and waits for a line.

Usage: compiled_job.py autocast|torchscript|func|function|compile
"""

import hashlib
import os
import sys

import torch
from torch import nn
from torch.utils.checkpoint import checkpoint
from torch.utils.data import DataLoader, TensorDataset


def pause():
    print(os.getpid(), flush=True)
    sys.stdin.readline()


def train(forward, optimizer):
    """Two epochs, with a pause between them."""
    for epoch in range(2):
        if epoch:
            pause()
        for batch, label in loader:
            loss = nn.functional.cross_entropy(forward(batch.cuda()), label.cuda())
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()


def new_model(first=nn.Linear):
    return nn.Sequential(first(6, 16), nn.LayerNorm(16), nn.ReLU(), nn.Linear(16, 4)).cuda()


torch.manual_seed(0)
inputs, labels = torch.randn(32, 6), torch.randint(4, (32,))
loader = DataLoader(TensorDataset(inputs, labels), batch_size=8)
results = []


@torch.jit.script
def squash(x):
    return torch.tanh(x) * 2


def autocast():
    for dtype in torch.float16, torch.bfloat16:
        model = new_model()
        optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
        scaler = torch.amp.GradScaler("cuda", enabled=dtype == torch.float16)
        for epoch in range(2):
            if epoch:
                pause()
            for batch, label in loader:
                with torch.autocast("cuda", dtype=dtype):
                    loss = nn.functional.cross_entropy(model(batch.cuda()), label.cuda())
                optimizer.zero_grad()
                scaler.scale(loss).backward()
                scaler.step(optimizer)
                scaler.update()

        model.eval()
        with torch.no_grad(), torch.autocast("cuda", dtype=dtype):
            for index, (batch, _) in enumerate(loader):
                if index == 2:
                    pause()
                results.append(model(batch.cuda()))


def torchscript():
    model = new_model()
    traced, scripted = torch.jit.trace(model, inputs[:2].cuda()), torch.jit.script(model)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    for compiled in traced, scripted:
        for epoch in range(2):
            if epoch:
                pause()
            for batch, label in loader:
                loss = nn.functional.cross_entropy(compiled(batch.cuda()), label.cuda())
                optimizer.zero_grad()
                loss.backward()
                optimizer.step()
            with torch.no_grad():
                # Under no_grad too, a compiled model's output records the graph of its weights.
                results.append(compiled(inputs[:4].cuda()).detach())

    # Traced again, as the first use of the model after a pause.
    pause()
    retraced = torch.jit.trace(model, inputs[:2].cuda())
    results.append(retraced(inputs[:4].cuda()).detach())

    kept = torch.linspace(-3, 3, 5, device="cuda")
    pause()
    squashed = squash(kept)
    pause()
    results.append(squashed)


def func():
    from torch.func import functional_call, grad, vmap

    model = new_model()
    params = {k: v.detach() for k, v in model.named_parameters()}
    buffers = {k: v.detach() for k, v in model.named_buffers()}

    def compute_loss(params, buffers, sample, target):
        batch = sample.unsqueeze(0)
        targets = target.unsqueeze(0)
        predictions = functional_call(model, (params, buffers), (batch,))
        return nn.functional.cross_entropy(predictions, targets)

    ft_compute_sample_grad = vmap(grad(compute_loss), in_dims=(None, None, 0, 0))
    for epoch in range(2):
        if epoch:
            pause()
        for batch, label in loader:
            per_sample_grads = ft_compute_sample_grad(params, buffers, batch.cuda(), label.cuda())
            for name, sample_grads in per_sample_grads.items():
                params[name] -= 0.1 * sample_grads.mean(0)
    results.extend(per_sample_grads.values())
    results.extend(params.values())


class Cubed(torch.autograd.Function):
    @staticmethod
    def forward(ctx, tensor):
        ctx.save_for_backward(tensor)
        return tensor**3

    @staticmethod
    def backward(ctx, grad):
        (tensor,) = ctx.saved_tensors
        return grad * 3 * tensor**2


class CubedLinear(nn.Linear):
    def forward(self, x):
        return nn.functional.linear(x, Cubed.apply(self.weight), self.bias)


class Checkpointed(nn.Linear):
    def forward(self, x):
        return checkpoint(nn.functional.linear, x, self.weight, self.bias, use_reentrant=True)


def function():
    for first in CubedLinear, Checkpointed:
        model = new_model(first)
        train(model, torch.optim.SGD(model.parameters(), lr=0.1))
        results.extend(model.parameters())


def compile():
    model = new_model()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    for backend in "eager", "aot_eager":
        compiled = torch.compile(model, backend=backend)
        train(compiled, optimizer)
        with torch.no_grad():
            results.append(compiled(inputs[:4].cuda()))


sections = {
    "autocast": autocast,
    "torchscript": torchscript,
    "func": func,
    "function": function,
    "compile": compile,
}
sections[sys.argv[1]]()
digest = hashlib.sha256(repr([tensor.tolist() for tensor in results]).encode()).hexdigest()
print("result", digest, {str(tensor.device) for tensor in results})
