"""torch.compile on emulated GPUs, with the backends that need no Triton."""

import pytest
import torch
import torch._dynamo.testing
from gpu_emulator import Machine
from torch import nn
from torch.utils.checkpoint import checkpoint

MIB = 1 << 20
CUDA0, CUDA1 = torch.device("cuda:0"), torch.device("cuda:1")
BACKENDS = ["eager", "aot_eager"]

# Dynamo's own warnings, on any device, as it traces an optimizer and resumes after backward().
pytestmark = [
    pytest.mark.filterwarnings("ignore:`torch.jit.script_method` is deprecated"),
    pytest.mark.filterwarnings("ignore:The .grad attribute of a Tensor that is not a leaf"),
]


@pytest.fixture(autouse=True)
def machine(tmp_path, monkeypatch):
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    with Machine(tmp_path / "machine", gpus=2, memory=512 * MIB).activate() as machine:
        yield machine
    torch._dynamo.reset()


def convolutional(dropout):
    layers = [nn.Conv2d(2, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten()]
    return nn.Sequential(*layers, nn.LayerNorm(16), nn.Dropout(dropout), nn.Linear(16, 3))


def train(device, optimizer_class, compile_model=None, compile_step=None, dropout=0.2, **options):
    """Three steps, from the same parameters, inputs and random numbers whatever the arguments."""
    torch.manual_seed(0)
    model = convolutional(dropout).to(device)
    forward = torch.compile(model, backend=compile_model) if compile_model else model
    optimizer = optimizer_class(model.parameters(), lr=0.01, **options)

    def step(inputs, targets):
        optimizer.zero_grad()
        loss = nn.functional.cross_entropy(forward(inputs), targets)
        loss.backward()
        optimizer.step()
        return loss

    if compile_step:
        step = torch.compile(step, backend=compile_step)
    inputs, targets = torch.randn(5, 2, 6, 6).to(device), (torch.arange(5) % 3).to(device)
    torch.cuda.manual_seed_all(1)
    losses = [step(inputs, targets).detach() for _ in range(3)]
    gradients = [parameter.grad for parameter in model.parameters()]
    with torch.no_grad():
        output = forward(inputs)
    return {"losses": losses, "gradients": gradients, "output": output, **model.state_dict()}


def assert_equal(actual, expected, device):
    assert {tensor.device for tensor in torch.utils._pytree.tree_leaves(actual)} == {device}
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, check_device=False)


@pytest.mark.parametrize("device", [CUDA0, CUDA1])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_compiled_model_trains_as_the_eager_one_bit_for_bit(backend, device):
    expected = train(device, torch.optim.Adam)
    assert_equal(train(device, torch.optim.Adam, compile_model=backend), expected, device)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_compiled_training_step_equals_the_eager_one_bit_for_bit(backend):
    expected = train(CUDA1, torch.optim.SGD, momentum=0.9)
    assert_equal(train(CUDA1, torch.optim.SGD, compile_step=backend, momentum=0.9), expected, CUDA1)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_compiled_adam_step_equals_the_cpus(backend):
    # Compiled, Adam keeps its step count in a tensor and rounds otherwise than eager, on any
    # device. Without dropout, since the CPU draws other random numbers.
    options = {"compile_step": backend, "dropout": 0, "foreach": True}
    expected = train("cpu", torch.optim.Adam, **options)
    assert_equal(train(CUDA1, torch.optim.Adam, **options), expected, CUDA1)


def test_moving_the_model_recompiles_for_the_new_device():
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.LayerNorm(8), nn.Linear(8, 2))
    counter = torch._dynamo.testing.CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(model, backend=counter)
    inputs = torch.randn(3, 4)
    for device in (CUDA0, CUDA1, "cpu", CUDA1):
        model.to(device)
        model.zero_grad()
        compiled(inputs.to(device)).sum().backward()
        actual = [parameter.grad.clone() for parameter in model.parameters()]
        model.zero_grad()
        model(inputs.to(device)).sum().backward()
        expected = [parameter.grad for parameter in model.parameters()]
        assert_equal(actual, expected, torch.device(device))
    assert counter.frame_count == 3


def test_device_properties_are_constants_in_a_graph():
    def scale(tensor):
        properties = torch.cuda.get_device_properties(tensor.device)
        if torch.cuda.get_device_capability(tensor.device) >= (8, 0):
            return tensor * properties.multi_processor_count + properties.major
        return tensor

    tensor = torch.arange(3.0, device=CUDA1)
    compiled = torch.compile(scale, backend="aot_eager", fullgraph=True)
    assert compiled(tensor).tolist() == scale(tensor).tolist() == [8, 9, 10]
    assert "name='Emulated GPU', major=8" in repr(torch.cuda.get_device_properties(1))


def test_a_checkpointed_dropout_replays_its_mask_in_the_backward_pass():
    weight = torch.tensor([2.0, 3.0, 4.0], device=CUDA1)

    def function(tensor):
        return checkpoint(lambda x: nn.functional.dropout(x * weight), tensor, use_reentrant=False)

    tensor = torch.ones(1000, 3, device=CUDA1, requires_grad=True)
    output = torch.compile(function, backend="aot_eager")(tensor)
    output.sum().backward()
    kept = output != 0
    assert 0.4 < kept.float().mean().item() < 0.6
    assert torch.equal(tensor.grad, kept * weight * 2)


def test_inductor_needs_triton():
    compiled = torch.compile(nn.Linear(4, 2).to(CUDA0))
    with (
        pytest.warns(UserWarning, match="TensorFloat32"),
        pytest.raises(RuntimeError, match="Cannot find a working triton installation"),
    ):
        compiled(torch.randn(3, 4, device=CUDA0))
