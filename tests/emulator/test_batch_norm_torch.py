"""The batch-norm kernels of SyncBatchNorm, which PyTorch has for CUDA alone, against BatchNorm."""

import pytest
import torch
import torch.distributed as dist
from gpu_emulator import Machine
from torch import nn
from torch.nn.modules._functions import SyncBatchNorm

MIB = 1 << 20
CUDA1 = torch.device("cuda:1")


@pytest.fixture(autouse=True)
def machine(tmp_path, monkeypatch):
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    with Machine(tmp_path / "machine", gpus=2, memory=512 * MIB).activate() as machine:
        yield machine


@pytest.fixture
def group():
    """A process group of this process alone."""
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)
    yield dist.group.WORLD
    dist.destroy_process_group()


EPS, MOMENTUM = 1e-5, 0.3


def setting(shape, channels_last=False):
    """The state of a BatchNorm, an input and the gradient of the output."""
    torch.manual_seed(0)
    channels = shape[1]
    state = {
        "weight": torch.empty(channels).uniform_(0.5, 2),
        "bias": torch.empty(channels).uniform_(-1, 1),
        "running_mean": torch.empty(channels).uniform_(-1, 1),
        "running_var": torch.empty(channels).uniform_(0.5, 2),
    }
    inputs = torch.randn(shape) * 3 + 1
    if channels_last:
        inputs = inputs.to(memory_format=torch.channels_last)
    return state, inputs, torch.randn(shape)


def batch_norm_step(state, inputs, grad_output):
    """What BatchNorm computes on the CPU in one training step."""
    layers = {2: nn.BatchNorm1d, 3: nn.BatchNorm1d, 4: nn.BatchNorm2d, 5: nn.BatchNorm3d}
    norm = layers[inputs.dim()](inputs.size(1), eps=EPS, momentum=MOMENTUM)
    norm.load_state_dict(state, strict=False)
    inputs = inputs.clone().requires_grad_()
    output = norm(inputs)
    output.backward(grad_output)
    return {
        "output": output,
        "running_mean": norm.running_mean,
        "running_var": norm.running_var,
        "input": inputs.grad,
        "weight": norm.weight.grad,
        "bias": norm.bias.grad,
    }


def on_device(state):
    """Weight and bias as leaves that take gradients, and the running statistics."""
    moved = {name: tensor.to(CUDA1) for name, tensor in state.items()}
    for name in ("weight", "bias"):
        moved[name].requires_grad_()
    return moved


@pytest.mark.parametrize(
    ("shape", "channels_last"),
    [((7, 3), False), ((6, 3, 4, 5), False), ((6, 3, 4, 5), True), ((2, 4, 3, 2, 3), False)],
)
def test_sync_batch_norm_trains_as_batch_norm(group, shape, channels_last):
    state, inputs, grad_output = setting(shape, channels_last)
    params = on_device(state)
    device_inputs = inputs.to(CUDA1).requires_grad_()
    output = SyncBatchNorm.apply(
        device_inputs,
        params["weight"],
        params["bias"],
        params["running_mean"],
        params["running_var"],
        EPS,
        MOMENTUM,
        group,
        1,
    )
    output.backward(grad_output.to(CUDA1))
    actual = {
        "output": output,
        "running_mean": params["running_mean"],
        "running_var": params["running_var"],
        "input": device_inputs.grad,
        "weight": params["weight"].grad,
        "bias": params["bias"].grad,
    }
    assert {tensor.device for tensor in actual.values()} == {CUDA1}
    assert output.stride() == device_inputs.grad.stride() == inputs.stride()
    expected = batch_norm_step(state, inputs, grad_output)
    torch.testing.assert_close(actual, expected, check_device=False)


def two_ranks(state, inputs, grad_output, sizes=(3, 5)):
    """What two ranks compute from their parts of the batch, with the collectives done by hand."""
    parts, grads = inputs.to(CUDA1).split(sizes), grad_output.to(CUDA1).split(sizes)
    params = {name: tensor.detach() for name, tensor in state.items()}
    stats = [torch.batch_norm_stats(part, EPS) for part in parts]
    means, invstds = (torch.stack(tensors) for tensors in zip(*stats, strict=True))
    counts = torch.tensor(sizes, dtype=params["running_mean"].dtype, device=CUDA1)
    counts *= inputs[0, 0].numel()
    mean, invstd = torch.batch_norm_gather_stats_with_counts(
        parts[0],
        means,
        invstds,
        params["running_mean"],
        params["running_var"],
        MOMENTUM,
        EPS,
        counts,
    )
    weight, bias = params["weight"], params["bias"]
    outputs = [torch.batch_norm_elemt(part, weight, bias, mean, invstd, EPS) for part in parts]

    reduced = [
        torch.batch_norm_backward_reduce(grad, part, mean, invstd, weight, True, True, True)
        for grad, part in zip(grads, parts, strict=True)
    ]
    sum_dy, sum_dy_xmu, grad_weight, grad_bias = (
        sum(tensors) for tensors in zip(*reduced, strict=True)
    )
    count = counts.to(torch.int32)
    grad_inputs = [
        torch.batch_norm_backward_elemt(
            grad, part, mean, invstd, weight.to(mean.dtype), sum_dy, sum_dy_xmu, count
        )
        for grad, part in zip(grads, parts, strict=True)
    ]
    return {
        "output": torch.cat(outputs),
        "running_mean": params["running_mean"],
        "running_var": params["running_var"],
        "input": torch.cat(grad_inputs),
        "weight": grad_weight,
        "bias": grad_bias,
    }


@pytest.mark.parametrize("shape", [(8, 3), (8, 3, 4, 5)])
def test_two_ranks_with_unequal_parts_of_a_batch_train_as_one(shape):
    state, inputs, grad_output = setting(shape)
    actual = two_ranks(on_device(state), inputs, grad_output)
    assert {tensor.device for tensor in actual.values()} == {CUDA1}
    torch.testing.assert_close(
        actual, batch_norm_step(state, inputs, grad_output), check_device=False
    )


def test_half_inputs_keep_their_statistics_in_float():
    state, inputs, grad_output = setting((8, 3, 4, 5))
    inputs, grad_output = inputs.half(), grad_output.half()
    mean, invstd = torch.batch_norm_stats(inputs.to(CUDA1), EPS)
    assert (mean.dtype, invstd.dtype) == (torch.float32, torch.float32)
    actual = two_ranks(on_device(state), inputs, grad_output)
    assert {name: tensor.dtype for name, tensor in actual.items()} == {
        "output": torch.half,
        "input": torch.half,
        **dict.fromkeys(["running_mean", "running_var", "weight", "bias"], torch.float32),
    }
    # The CPU's computation in float from the same values, rounded as the GPU's results are.
    expected = batch_norm_step(state, inputs.float(), grad_output.float())
    for name in ("output", "input"):
        expected[name] = expected[name].half()
    torch.testing.assert_close(actual, expected, check_device=False, rtol=1e-3, atol=2e-3)


def test_the_backward_reduction_gives_only_what_is_asked():
    inputs, grads = torch.randn(4, 3, 2, device=CUDA1), torch.randn(4, 3, 2, device=CUDA1)
    mean, invstd = torch.batch_norm_stats(inputs, 1e-5)
    weight = torch.ones(3, device=CUDA1)
    everything = torch.batch_norm_backward_reduce(grads, inputs, mean, invstd, weight, *[True] * 3)
    for flags in ([True, False, False], [False, True, False], [False, False, True]):
        results = torch.batch_norm_backward_reduce(grads, inputs, mean, invstd, weight, *flags)
        asked = [flags[0], flags[0], flags[1], flags[2]]
        for result, whole, wanted in zip(results, everything, asked, strict=True):
            assert torch.equal(result, whole) if wanted else result is None
    with pytest.raises(RuntimeError, match="scalar type Int"):
        torch.batch_norm_backward_elemt(
            grads, inputs, mean, invstd, weight, *everything[:2], torch.tensor([4.0], device=CUDA1)
        )


def test_statistics_gathered_with_one_count_equal_those_with_counts():
    stats = [
        torch.batch_norm_stats(part, EPS) for part in torch.randn(6, 3, 4, device=CUDA1).split(3)
    ]
    means, invstds = (torch.stack(tensors) for tensors in zip(*stats, strict=True))
    results = []
    for gather, count in [
        (torch.batch_norm_gather_stats, 12),
        (torch.batch_norm_gather_stats_with_counts, torch.full((2,), 12.0, device=CUDA1)),
    ]:
        running = [torch.zeros(3, device=CUDA1), torch.ones(3, device=CUDA1)]
        inputs = torch.empty(0, 3, device=CUDA1)
        results.append([*gather(inputs, means, invstds, *running, MOMENTUM, EPS, count), *running])
    torch.testing.assert_close(*results, rtol=0, atol=0)
    assert results[0][2].abs().sum() > 0
