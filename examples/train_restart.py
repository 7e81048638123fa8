"""Restart mode: the process ends whenever its device changes, so nothing stays on a returned GPU.

KIV_USE_RESTART=1 dunmor -- python train_restart.py
"""

import torch
from morvane.pytorch import PyTorchMorvane

EPOCHS = 2

torch.manual_seed(0)
model = torch.nn.Sequential(torch.nn.Linear(8, 32), torch.nn.Dropout(0.1), torch.nn.Linear(32, 1))
optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
allocator = PyTorchMorvane(model, optimizer, device="cuda")

# Every start of the program comes through here and goes on where the last one stopped.
*_, checkpoint = allocator.load_checkpoint()
epochs_done = checkpoint.get("epochs_done", 0) if checkpoint else 0

for epoch in range(epochs_done, EPOCHS):
    allocator.on_device_begin()
    for batch in allocator.move_tensor_to_device(torch.randn(512, 8)).split(64):
        optimizer.zero_grad()
        loss = (model(batch) - batch.sum(1, keepdim=True)).square().mean()
        loss.backward()
        optimizer.step()
    print(f"epoch {epoch}: loss {loss.item():.4f}")
    # Record the progress first: the next call saves it and ends this process.
    allocator.update_state_dict(epochs_done=epoch + 1)
    allocator.on_device_end()

allocator.finalize()
