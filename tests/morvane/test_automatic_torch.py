"""The automatic mode's tracer, controller and hook, in this process."""

import collections.abc
import copy
import gc
import os
import random
import signal
import threading
import time
import types
import uuid
from concurrent.futures import ThreadPoolExecutor

import gpu_emulator
import pytest
import safetensors.torch
import torch
from morvane.skellan import SkellanKiv
from morvane.sorvik import SorvikKiv, get_cuda_device_index, get_raw_device
from morvane.tolte import Tolter, WeakIdMap
from support import assigner
from torch import nn
from torch.func import grad as grad_taken_early
from torch.utils.checkpoint import checkpoint
from torch.utils.data import DataLoader, TensorDataset

CPU, GPU0, GPU1 = map(torch.device, ["cpu", "cuda:0", "cuda:1"])
MEMORY = 64 << 20
CONTEXT = 4 << 20


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    """A small machine whose assigner lends only GPU 1, so an unmapped "cuda" shows."""
    folder = tmp_path_factory.mktemp("machine")
    machine = gpu_emulator.Machine(folder, memory=MEMORY, context_memory=CONTEXT)
    with assigner("--gpus", 1, env=machine.env) as server:
        yield machine, server


@pytest.fixture
def machine(pool):
    with pool[0].activate():
        yield pool[0]
        gc.collect()


@pytest.fixture
def own_machine(tmp_path_factory):
    """A machine for a test that uses both GPUs outside the mode. The contexts that this process
    makes last as long as it does, and on the pool they would show in later tests."""
    machine = gpu_emulator.Machine(tmp_path_factory.mktemp("own"), context_memory=CONTEXT)
    with machine.activate():
        yield machine
        gc.collect()


@pytest.fixture
def controller(pool, machine, monkeypatch):
    """The assigner, with this process as one of its jobs, its mode not yet entered."""
    server = pool[1]
    monkeypatch.setenv("KIV_SERVER", server.address)
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", ",".join(machine.uuids))
    SorvikKiv.init()
    yield server
    SorvikKiv.kiv.client.DeleteJob()


@pytest.fixture
def server(controller):
    """The assigner, with this process as one of its jobs in the automatic mode."""
    with SorvikKiv.hook():
        yield controller


def pause():
    SorvikKiv.release_device_if_timeout(0)
    assert not SorvikKiv.kiv.on_device


def cue(controller=SorvikKiv, timeout=1e-9):
    controller._signal_handler(timeout)(signal.SIGUSR1, None)


def tracing(*tensors):
    tracer = Tolter()
    for tensor in tensors:
        tracer.tensors[tensor] = GPU0
    return tracer


def test_the_weak_map_acts_as_a_dict_by_identity_whose_entries_go_with_their_keys():
    """Random operations on the map and on a model of it, a dict by id() of the live keys."""
    chance = random.Random(7)
    weak, model = WeakIdMap(), {}
    live = []  # The keys that the test holds.
    for step in range(3000):
        action = chance.choice(["put", "put", "put", "drop", "delete", "pop", "merge"])
        if action == "put" or not live:
            # Equal values, so that only identity tells keys apart.
            key = chance.choice(live) if live and chance.random() < 0.3 else torch.zeros(1)
            live += [] if any(key is other for other in live) else [key]
            weak[key] = model.setdefault(id(key), [key, None])[1] = step
        elif action == "drop":
            key = live.pop(chance.randrange(len(live)))
            model.pop(id(key), None)
            del key
        elif action == "delete":
            key = chance.choice(live)
            if id(key) in model:
                del weak[key], model[id(key)]
            else:
                with pytest.raises(KeyError):
                    del weak[key]
        elif action == "pop":
            key = chance.choice(live)
            assert weak.pop(key, "none") == model.pop(id(key), [key, "none"])[1]
        else:
            # A new object may take a dropped key's address; it must not find the old entry.
            newcomers = [torch.zeros(1) for _ in range(3)]
            assert not any(newcomer in weak for newcomer in newcomers)
            other = WeakIdMap({newcomers[0]: -1})
            weak |= other
            model[id(newcomers[0])] = [newcomers[0], -1]
            live.append(newcomers[0])
            del newcomers, other
        assert len(weak) == len(model)
    assert [(id(key), value) for key, value in weak.items()] == [
        (number, value) for number, (key, value) in model.items()
    ]
    assert list(weak) == [key for key, value in model.values()]
    assert [weak.get(key) for key in live] == [model.get(id(key), [0, None])[1] for key in live]
    assert isinstance(weak, collections.abc.MutableMapping) and dict(weak.copy()) == dict(weak)


def test_a_value_whose_finalizer_writes_to_the_map_leaves_it_whole():
    weak = WeakIdMap()

    class Key:
        pass

    class Value:
        def __del__(self):
            # Enough writes for the map to sweep its dead entries.
            for _ in range(100):
                weak[Key()] = None

    for _ in range(50):
        key = Key()
        weak[key] = Value()
        del key
        # It likely takes the dead key's address, and with it the entry that holds the value.
        newcomer = Key()
        weak[newcomer] = "new"
        assert weak[newcomer] == "new" and newcomer in list(weak)


def test_a_move_changes_only_where_a_tensor_lies(own_machine, caplog):
    base = torch.tensor([[1 + 2j, 3 + 4j], [5 + 6j, 7 + 8j]], device=GPU0)
    with torch.inference_mode():
        inferred = torch.ones(2, device=GPU0)
    weight = nn.Parameter(torch.ones(2, device=GPU0))
    # Each alone on a storage that it fills.
    matrix, state = torch.rand(2, 3, device=GPU0), torch.ones(2, 2, device=GPU0).t()
    tensors = [base.t()[1], base.conj(), torch._neg_view(base), base[:0], inferred, weight, matrix]
    tensors += [state]
    tracer = tracing(*tensors)
    tracer.register_untraced_tensors({0: GPU0})

    def describe():
        return [
            (t.tolist(), t.stride(), t.storage_offset(), t.is_inference(), t.requires_grad)
            for t in tensors
        ]

    before = describe()
    for inference, gpu, next_gpu in [(False, GPU0, GPU1), (True, GPU1, GPU0)]:
        with torch.inference_mode(inference):
            tracer.evacuate_tensors(3, gpu)
            assert torch.cuda.memory_allocated(gpu) == 0
            assert tracer.get_evacuated_device(base) == 3
            tracer.restore_tensors(3, next_gpu)
        assert describe() == before and {t.device for t in tensors} == {next_gpu}
    base[0, 1] = 9j
    assert tensors[0][0] == 9j and tensors[1][0, 1] == -9j
    assert not tracer.evacuated_tensors_map and not caplog.records


def test_the_tracer_reports_what_it_cannot_move(own_machine, caplog):
    untraced = torch.ones(4, device=GPU0)
    view, stray = untraced[1:], torch.ones(1, device=GPU1)
    tracer = tracing(view, stray)
    with pytest.raises(RuntimeError, match=r"on cuda:1\. This device is neither source\(cuda:0\)"):
        tracer.evacuate_tensors(0, GPU0)
    assert view.is_cuda and not tracer.evacuated_tensors_map
    with pytest.raises(RuntimeError, match="cuda device index must be specified"):
        tracer.evacuate_tensors(0, "cuda")
    with pytest.raises(RuntimeError, match=r"Device type \(meta\) is not supported"):
        tracer.move_tensors([], CPU, torch.device("meta"))
    assert len(tracer.move_tensors([view], GPU0, CPU)) == 1
    assert "(1 storage refs. remain)" in caplog.text


def test_a_restore_that_runs_out_of_memory_forgets_nothing(server):
    small = torch.ones(4, device="cuda")
    large = torch.ones(MEMORY // 2, dtype=torch.uint8, device="cuda")
    view = small[:2]
    pause()
    hog = torch.empty(MEMORY * 3 // 4, dtype=torch.uint8, device="cuda")
    with pytest.raises(torch.OutOfMemoryError):
        large.max()
    tracer = SorvikKiv.tensor_tracer
    assert [tracer.is_evacuated(t) for t in (small, view, large)] == [False, False, True]
    del hog
    view += large[:2]
    assert small.tolist() == [2, 2, 1, 1] and get_raw_device(large) == GPU1


def test_what_names_a_cuda_device():
    names = {"cuda": 0, "cuda:007": 7, torch.device("cuda"): 0, GPU1: 1}
    names |= dict.fromkeys(["cuda:", "cuda:-1", "cuda:1 ", "CUDA", CPU, None, 5])
    assert {name: get_cuda_device_index(name, False) for name in names} == names
    assert get_cuda_device_index(5, allow_int=True) == 5
    with pytest.raises(AssertionError, match=r"takes a torch.Tensor or a torch.nn.Module, not 5$"):
        get_raw_device(5)


def test_every_way_to_the_gpu_is_mapped_and_shows_the_programs_name(server):
    ones = torch.ones(1, dtype=torch.float64)
    for index, make in [
        (0, lambda: ones.to(0)),
        (0, lambda: ones.cuda()),
        (0, lambda: nn.Linear(1, 1).cuda().bias),
        (0, lambda: nn.Parameter(ones.to("cuda"))),
        (3, lambda: nn.Linear(1, 1).to(3).bias),
        (3, lambda: ones.cuda(device=3)),
        (3, lambda: torch.ones(2, device=3).split(1)[1]),
    ]:
        tensor = make()
        for place, then in [(GPU1, pause), (CPU, gc.collect)]:
            assert get_raw_device(tensor) == place
            assert tensor.device == torch.device("cuda", index)
            assert f"device='cuda:{index}'" in repr(tensor)
            then()
    assert server.pool_is_free()


def cuda_storage():
    return torch.ones(2).untyped_storage().cuda()


def made_on_the_default_device():
    torch.set_default_device("cuda")
    try:
        return torch.ones(2)
    finally:
        torch.set_default_device(None)


def made_in_a_device_context():
    with torch.device("cuda"):
        return torch.full((2,), 1.5)


def stream_in_a_device_context():
    with torch.cuda.device(0):
        return torch.cuda.current_stream().device


def pinned_batch(monkeypatch):
    """Pinned by a thread of the loader's, which selects the device that the program's thread
    names. The emulator makes no context for that, so the selection itself is recorded."""
    selected = []
    loader = DataLoader(
        TensorDataset(torch.ones(4, 1)), batch_size=2, pin_memory=True, num_workers=1
    )
    with monkeypatch.context() as patched:
        patched.setattr(torch._C, "_accelerator_setDeviceIndex", selected.append)
        return next(iter(loader))[0].is_pinned(), selected


def test_the_program_sees_one_cuda_device_the_gpu_held(machine, server, tmp_path, monkeypatch):
    """Each entry point that counts the devices, names one by its number or takes the current one,
    called while no GPU is held: whether it waits for one, and what it gives."""
    saved, weights = tmp_path / "saved.pt", tmp_path / "weights.safetensors"
    torch.save(torch.arange(3.0, device="cuda"), saved)
    safetensors.torch.save_file({"weight": torch.ones(2)}, weights)
    held = machine.uuids[1].removeprefix("GPU-")
    cuda, accelerator, unnumbered = torch.cuda, torch.accelerator, torch.device("cuda")
    for name, call, acquires, expected in [
        ("device_count", cuda.device_count, False, 1),
        ("accelerator.device_count", accelerator.device_count, False, 1),
        ("current_device", cuda.current_device, True, 0),
        ("accelerator.current_device_index", accelerator.current_device_index, True, 0),
        ("synchronize", cuda.synchronize, False, None),
        ("accelerator.synchronize", lambda: accelerator.synchronize(0), False, None),
        ("mem_get_info", lambda: cuda.mem_get_info()[1], True, MEMORY),
        ("memory.mem_get_info", lambda: cuda.memory.mem_get_info()[1], True, MEMORY),
        ("accelerator.get_memory_info", lambda: accelerator.get_memory_info()[1], True, MEMORY),
        ("memory_allocated", lambda: cuda.memory_allocated("cuda:0"), False, 0),
        ("get_device_properties", lambda: str(cuda.get_device_properties(0).uuid), False, held),
        ("get_rng_state_all", lambda: len(cuda.get_rng_state_all()), False, 1),
        ("Stream", lambda: cuda.Stream().device, True, GPU1),
        ("default_stream", lambda: cuda.default_stream(0).device, True, GPU1),
        ("accelerator.current_stream", lambda: accelerator.current_stream().device, True, GPU1),
        ("cuda.device", stream_in_a_device_context, True, GPU1),
        ("UntypedStorage", lambda: torch.UntypedStorage(4, device="cuda").device, True, GPU1),
        ("UntypedStorage.cuda", lambda: torch.UntypedStorage(4).cuda().device, True, GPU1),
        ("load", lambda: torch.load(saved), True, "tensor"),
        ("load to cuda", lambda: torch.load(saved, map_location="cuda"), True, "tensor"),
        ("load to cuda:0", lambda: torch.load(saved, map_location="cuda:0"), True, "tensor"),
        ("load to a device", lambda: torch.load(saved, map_location=unnumbered), True, "tensor"),
        (
            "safetensors",
            lambda: safetensors.torch.load_file(weights, "cuda")["weight"],
            True,
            "tensor",
        ),
        ("set_", lambda: torch.empty(0, device="cuda").set_(cuda_storage()), True, "tensor"),
        ("set_default_device", made_on_the_default_device, True, "tensor"),
        ("torch.device context", made_in_a_device_context, True, "tensor"),
        ("pin_memory", lambda: pinned_batch(monkeypatch), True, (True, [1])),
        ("get_device", lambda: torch.ones(1, device="cuda").get_device(), True, 0),
    ]:
        pause()
        result = call()
        assert SorvikKiv.kiv.on_device == acquires, name
        if expected == "tensor":
            assert (get_raw_device(result), result.device) == (GPU1, GPU0), name
            assert result.sum() in (2, 3), name
            pause()
            assert get_raw_device(result) == CPU, name
        else:
            assert result == expected, name
    # The whole time, nothing reached the GPU that the job never held.
    pause()
    assert [machine.memory_used(os.getpid(), gpu) for gpu in (0, 1)] == [0, CONTEXT]


def test_no_call_computes_on_an_evacuated_tensor(server):
    norm = nn.LayerNorm(2).to("cuda")
    twin = copy.deepcopy(norm)
    pause()
    assert get_raw_device(twin) == CPU
    inputs = torch.tensor([1.0, 3.0], device="cuda")
    loss = norm(inputs).sum()

    pause()
    last_use = SorvikKiv.final_call
    loss.backward()
    assert SorvikKiv.final_call > last_use and norm.bias.grad.tolist() == [1, 1]

    torch.autograd.backward((twin.weight * 2).sum())
    pause()
    with torch._C.DisableTorchFunction():
        assert twin.weight.grad.device == CPU

    alias = torch.zeros(2)
    alias.data = inputs
    assert (get_raw_device(alias), alias.device) == (GPU1, GPU0)
    pause()
    alias.data = torch.zeros(2)
    inputs.sum()
    assert alias.device == get_raw_device(alias) == CPU


def test_a_parameter_wrapped_during_a_pause_comes_back_with_the_rest(server):
    kept, copied = torch.ones(2, device="cuda"), torch.ones(2, device="cuda")
    pause()
    # As in a deep copy that the release splits: the copy is wrapped, then dropped.
    weight, alias = nn.Parameter(copied), nn.Parameter(kept)
    del copied
    kept += 1
    assert get_raw_device(weight) == get_raw_device(alias) == GPU1
    assert weight.device == GPU0 and alias.tolist() == [2, 2]


class Tagged(nn.Parameter):
    """A parameter class that makes its instances itself, as libraries write them."""

    def __new__(cls, data, requires_grad=True):
        return torch.Tensor._make_subclass(cls, data, requires_grad)


class Placed(nn.Parameter):
    def __new__(cls, data, requires_grad=True):
        return super().__new__(cls, data, requires_grad)


class Shared(Tagged, Placed):
    """Reached from both of its bases."""

    def __new__(cls, data):
        return Tagged.__new__(cls, data)


class Sealed(type(nn.Parameter)):
    def __setattr__(cls, name, value):
        raise AttributeError(f"{cls.__name__} is sealed")


class Fixed(nn.Parameter, metaclass=Sealed):
    def __new__(cls, data):
        return super().__new__(cls, data)


def test_a_parameter_that_its_class_makes_itself_is_lent_with_the_rest(server):
    class Frozen(Tagged):
        """Defined while the mode is entered."""

        def __new__(cls, data):
            return torch.Tensor._make_subclass(cls, data, False)

    weights = [Tagged(torch.ones(2, device="cuda")), Frozen(torch.ones(2, device="cuda"))]
    kept = torch.ones(2, device="cuda")
    pause()
    assert [get_raw_device(weight) for weight in weights] == [CPU, CPU]
    alias = Tagged(kept)
    kept += 1
    assert [(weight * 1).tolist() for weight in weights] == [[1, 1], [1, 1]]
    assert alias.tolist() == [2, 2] and get_raw_device(alias) == GPU1


class Scaled(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(3, 2)
        self.register_buffer("scale", torch.tensor([2.0, -1.0]))

    def forward(self, inputs):
        return self.linear(inputs) * self.scale


def squash(tensor):
    return torch.tanh(tensor) * 2


def placed(tensor: torch.Tensor, device: torch.device, named: str):
    return tensor.to(device) + tensor.to(named)


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:DeprecationWarning")
def test_calls_that_bypass_the_hook_bring_their_tensors_back(server):
    inputs = torch.tensor([[1.0, 2.0, 3.0]])
    per_row_grad = torch.func.vmap(torch.func.grad(lambda w, x: (w * x).sum()), (None, 0))
    for name, compute, arguments in [
        ("scripted function", torch.jit.script(squash), lambda kept: [kept]),
        # The compiled code takes the program's names for its device as they are.
        (
            "scripted function given a device",
            torch.jit.script(placed),
            lambda kept: [inputs[0], torch.device("cuda"), "cuda:0"],
        ),
        ("scripted module", torch.jit.script(Scaled().cuda()), lambda kept: [inputs.cuda()]),
        (
            "traced module",
            torch.jit.trace(Scaled().cuda(), inputs.cuda()),
            lambda kept: [inputs.cuda()],
        ),
        ("transform", per_row_grad, lambda kept: [kept, inputs.cuda()]),
    ]:
        kept = torch.tensor([0.5, -2.0, 4.0], device="cuda")
        expected = compute(*arguments(kept))
        pause()
        result = compute(*arguments(kept))
        assert (get_raw_device(result), result.device) == (GPU1, GPU0), name
        assert torch.equal(result, expected), name
        pause()
        assert get_raw_device(result) == CPU, name


class Doubled(torch.autograd.Function):
    """Its backward pass checks each gradient against where its input lay at the call."""

    @staticmethod
    def forward(ctx, tensor):
        return tensor * 2

    @staticmethod
    def backward(ctx, grad):
        return grad * 2


AUTOGRAD_FUNCTIONS = {
    "custom": lambda model, inputs: model(Doubled.apply(inputs)),
    "checkpoint": lambda model, inputs: checkpoint(model, inputs, use_reentrant=True),
}


@pytest.mark.parametrize("function", AUTOGRAD_FUNCTIONS.values(), ids=AUTOGRAD_FUNCTIONS)
def test_an_autograd_function_brings_its_inputs_back_first(server, function):
    gradients = []
    for paused in (False, True):
        torch.manual_seed(0)
        model, inputs = Scaled().cuda(), torch.rand(2, 3).cuda().requires_grad_()
        if paused:
            pause()
        function(model, inputs).sum().backward()
        gradients.append([inputs.grad, *(weight.grad for weight in model.parameters())])
    assert {get_raw_device(gradient) for gradient in gradients[1]} == {GPU1}
    assert all(map(torch.equal, *gradients))


@pytest.mark.filterwarnings("ignore:`torch.jit.*` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("kept_inputs", [False, True])
def test_tracing_after_a_pause_records_what_it_would_without(server, kept_inputs):
    outputs = []
    for paused in (False, True):
        torch.manual_seed(0)
        model, inputs = Scaled().cuda(), torch.rand(2, 3)
        kept = inputs.cuda()
        if paused:
            pause()
        traced = torch.jit.trace(model, kept if kept_inputs else inputs.cuda())
        outputs.append(traced(kept))
    assert get_raw_device(outputs[1]) == GPU1 and torch.equal(*outputs)


def test_a_transform_taken_before_the_mode_refuses_an_evacuated_tensor(server):
    with SorvikKiv.hook():
        nested = torch.func.vmap
    assert torch.func.vmap is nested and torch.func.grad is not grad_taken_early
    weights = torch.ones(2, device="cuda")
    pause()
    inputs = torch.ones(2, device="cuda")
    with pytest.raises(RuntimeError, match="torch.func transform holds a tensor"):
        grad_taken_early(lambda w, x: (w * x).sum())(weights, inputs)


OWNERS = [
    torch.func,
    torch,
    nn.Parameter,
    Tagged,
    Placed,
    Shared,
    Fixed,
    torch._C.ScriptFunction,
    torch._C.ScriptMethod,
    torch.autograd.Function,
]


def owners_namespaces():
    # What `vars` gives for a class is a view.
    return [dict(vars(owner)) for owner in OWNERS]


def test_the_mode_gives_back_the_calls_that_it_wrapped(controller, caplog):
    before = owners_namespaces()
    # Nothing in between is a torch call, which would need the controller.
    for _ in range(2):
        with SorvikKiv.hook():
            wrapped = nn.Parameter.__new__
            assert Shared.__new__.__wrapped__ is before[5]["__new__"].__func__
            with SorvikKiv.hook():
                assert nn.Parameter.__new__ is wrapped is not before[2]["__new__"].__func__
            assert nn.Parameter.__new__ is wrapped
        assert owners_namespaces() == before
    assert "Parameters that <class" in caplog.text and "Fixed" in caplog.text


def test_an_entry_that_fails_gives_back_what_it_took(controller, monkeypatch):
    class Refusing(types.ModuleType):
        def __setattr__(self, name, value):
            raise AttributeError(f"{name} is read-only")

    before = owners_namespaces()
    refusing = Refusing("torch.func")
    vars(refusing).update(vars(torch.func))
    monkeypatch.setattr(torch, "func", refusing)
    with pytest.raises(AttributeError, match="read-only"), SorvikKiv.hook():
        pass
    monkeypatch.undo()
    assert owners_namespaces() == before
    # An exit without its entry fails in PyTorch, and must not keep the next exit from giving back.
    with pytest.raises(RuntimeError, match="empty mode stack"):
        SorvikKiv.hook().__exit__(None, None, None)
    with SorvikKiv.hook():
        assert nn.Parameter.__new__ is not before[2]["__new__"].__func__
    assert owners_namespaces() == before


class Lockable(type(nn.Parameter)):
    locked = False

    def __setattr__(cls, name, value):
        if Lockable.locked:
            raise AttributeError(f"{cls.__name__} is locked")
        super().__setattr__(name, value)


def test_what_an_exit_could_not_give_back_is_given_back_at_the_next(controller, monkeypatch):
    class Late(nn.Parameter, metaclass=Lockable):
        def __new__(cls, data):
            return super().__new__(cls, data)

    before = [*owners_namespaces(), dict(vars(Late))]
    with pytest.raises(AttributeError, match="Late is locked"), SorvikKiv.hook():
        monkeypatch.setattr(Lockable, "locked", True)
    monkeypatch.undo()
    with SorvikKiv.hook():
        assert torch.func.vmap is not before[0]["vmap"]
    assert [*owners_namespaces(), dict(vars(Late))] == before


def test_the_last_cuda_use_is_stamped_by_the_interpreters_clock(server):
    for _ in range(3):
        held = SorvikKiv.final_call
        before = time.perf_counter()
        torch.ones(1, device="cuda")
        assert before <= SorvikKiv.final_call <= time.perf_counter()
        assert held is None or held < before
    del held
    before = time.perf_counter()
    torch.ones(1, device="cuda").cpu()
    assert before <= SorvikKiv.final_call <= time.perf_counter()


def test_the_hook_follows_a_tensor_property_that_the_program_replaces(server, monkeypatch):
    on_cpu = torch.ones(1)
    torch.ones(1, device="cuda")
    monkeypatch.setattr(torch.Tensor, "is_cuda", property(lambda tensor: True))
    before = time.perf_counter()
    on_cpu + on_cpu
    assert SorvikKiv.final_call >= before


def test_the_gpu_goes_back_only_when_it_is_idle(machine, server):
    # Earlier tests in this process may have used GPU 0 themselves.
    elsewhere = machine.memory_used(os.getpid(), 0)
    tensor = torch.ones(1, device="cuda", requires_grad=True)
    cue(timeout=3600)
    with machine.busy(1):
        cue()
    with SorvikKiv.signal_handler_lock:
        cue()
    assert not server.pool_is_free()

    # A cue inside a torch call waits for the next call that does not use CUDA.
    SorvikKiv.need_check_timeout = 0
    tensor.register_hook(lambda grad: cue())
    tensor.backward()
    tensor.sum()
    assert not server.pool_is_free()
    torch.ones(1)
    assert server.pool_is_free() and SorvikKiv.need_check_timeout == 0
    # Only the context stays, on the GPU that the job held, and nothing reached the other.
    assert [machine.memory_used(os.getpid(), gpu) for gpu in (0, 1)] == [elsewhere, CONTEXT]


BACKWARD_PASSES = {
    "method": lambda loss, weight: loss.backward(),
    "function": lambda loss, weight: torch.autograd.backward([loss]),
    "grad": lambda loss, weight: torch.autograd.grad(loss, weight),
}


@pytest.mark.parametrize("backward", BACKWARD_PASSES.values(), ids=BACKWARD_PASSES)
def test_a_long_backward_pass_keeps_the_weights_on_the_gpu_for_the_step(server, backward):
    model = nn.Linear(2, 1).cuda()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.5)
    loss = model(torch.ones(1, 2, device="cuda")).sum()

    def long_pass(grad):
        # The pass has run for an hour when the cue comes.
        SorvikKiv.final_call -= 3600
        cue(timeout=60)

    model.weight.register_hook(long_pass)
    backward(loss, model.weight)
    # The next batch's collate uses only the CPU.
    torch.ones(1) + 1
    assert get_raw_device(model) == GPU1 and SorvikKiv.need_check_timeout == 0
    optimizer.step()
    assert get_raw_device(model) == GPU1 and not server.pool_is_free()


class Moving(threading.Thread):
    """A thread of a class that has a `run` of its own."""

    def __init__(self, tensors):
        super().__init__()
        self.tensors, self.moved = tensors, None

    def run(self):
        self.moved = [tensor.to("cuda") * 2 for tensor in self.tensors]


def in_a_pool(tensors):
    with ThreadPoolExecutor(2) as pool:
        return list(pool.map(lambda tensor: tensor.to("cuda") * 2, tensors))


def in_a_thread(tensors):
    thread = Moving(tensors)
    thread.start()
    thread.join()
    return thread.moved


@pytest.mark.parametrize("compute", [in_a_pool, in_a_thread])
def test_a_thread_that_the_program_starts_computes_on_the_gpu_held(server, compute):
    kept = torch.ones(2, device="cuda")
    pause()
    moved = compute([torch.ones(2), kept])
    assert [get_raw_device(tensor) for tensor in moved] == [GPU1, GPU1]
    assert [tensor.device for tensor in moved] == [GPU0, GPU0]
    pause()
    assert [get_raw_device(tensor) for tensor in [*moved, kept]] == [CPU, CPU, CPU]


def test_no_release_while_another_thread_is_inside_a_torch_call(server):
    tensor = torch.ones(1, device="cuda", requires_grad=True)
    inside, leave = threading.Event(), threading.Event()

    def wait_inside(grad):
        inside.set()
        leave.wait()

    tensor.register_hook(wait_inside)
    thread = threading.Thread(target=tensor.backward)
    thread.start()
    inside.wait()
    cue()
    assert SorvikKiv.kiv.on_device and SorvikKiv.need_check_timeout > 0
    leave.set()
    thread.join()
    torch.ones(1)
    assert server.pool_is_free()


@pytest.mark.parametrize("use", [lambda kept: torch.ones(2, device="cuda"), lambda kept: kept + 1])
def test_a_thread_waits_for_a_release_under_way(server, monkeypatch, use):
    kept, made = torch.ones(2, device="cuda"), []
    go, cleanup = threading.Event(), SorvikKiv.kiv.cleanup_device_resource
    thread = threading.Thread(target=lambda: go.wait() and made.append(use(kept)))
    thread.start()

    def go_midway():
        # The tensors are on the CPU by now, and the GPU is going back.
        go.set()
        cleanup()

    monkeypatch.setattr(SorvikKiv.kiv, "cleanup_device_resource", go_midway)
    pause()
    thread.join()
    assert get_raw_device(made[0]) == GPU1 and made[0].tolist() in ([1, 1], [2, 2])
    assert SorvikKiv.kiv.on_device and not server.pool_is_free()


@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_child_leaves_its_parents_gpu_alone(server):
    torch.ones(1, device="cuda")
    SorvikKiv.need_check_timeout = 1e-9
    if (child := os.fork()) == 0:
        status = 1
        try:
            torch.ones(1)
            cue()
            status = 0 if SorvikKiv.kiv.on_device else 2
        finally:
            os._exit(status)
    assert os.waitpid(child, 0)[1] == 0
    assert not server.pool_is_free()


def test_after_a_failed_acquisition_the_next_use_asks_again(server):
    # More GPUs than there are.
    SorvikKiv.kiv.num_request_gpu = 2
    with pytest.raises(RuntimeError, match="Failed to allocate GPUs"):
        torch.ones(1, device="cuda")
    SorvikKiv.kiv.num_request_gpu = 1
    assert get_raw_device(torch.ones(1, device="cuda")) == GPU1
    with pytest.raises(KeyError):
        torch.ones(1, device="cuda:1")


def test_the_noop_mode_only_times_the_phases(machine):
    SkellanKiv.init()
    with SkellanKiv.hook():
        tensor = torch.ones(1).to("cuda:1")
        assert not SkellanKiv.kiv.on_device
        tensor.requires_grad_()
        assert SkellanKiv.kiv.on_device and tensor.device == GPU1
        cue(SkellanKiv)
        assert tensor.shape == (1,) and not SkellanKiv.kiv.on_device

        tensor.register_hook(lambda grad: cue(SkellanKiv, timeout=3600))
        tensor.backward()
        assert SkellanKiv.kiv.on_device and SkellanKiv.need_check_timeout == 3600


def test_a_compiler_whose_kernels_the_mode_cannot_see_is_refused(server):
    model = nn.Linear(2, 1).cuda()
    with pytest.raises(RuntimeError, match=r'takes backend="eager" or backend="aot_eager"'):
        torch.compile(model)
    assert torch.compile(model, backend="eager")(torch.ones(1, 2, device="cuda")).device == GPU0
