"""The real PyTorch on emulated GPUs."""

import contextlib
import copy
import io
import os
import subprocess
import sys
import time

import pynvml
import pytest
import torch
from gpu_emulator import Machine
from support import wait_until
from torch import nn

MIB = 1 << 20
CONTEXT = 4 * MIB
CUDA0, CUDA1 = torch.device("cuda:0"), torch.device("cuda:1")


@pytest.fixture(autouse=True)
def machine(tmp_path, monkeypatch):
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    gpus = Machine(tmp_path / "machine", gpus=2, memory=64 * MIB, context_memory=CONTEXT)
    with gpus.activate() as machine:
        yield machine


def test_tensors_land_on_the_device_named():
    host = torch.arange(3.0)
    with torch.cuda.device(1):
        on_second = [host.cuda(), host.to("cuda"), torch.arange(3.0, device="cuda")]
    on_second += [host.to(1), host.cuda(0).to(CUDA1), torch.tensor([0.0, 1, 2], device=1)]
    assert [(t.device, t.tolist()) for t in on_second] == [(CUDA1, [0, 1, 2])] * 6
    assert repr(host.cuda() + 1) == "tensor([1., 2., 3.], device='cuda:0')"
    torch.cuda.set_device(1)
    assert (torch.cuda.current_device(), host.cuda().device) == (1, CUDA1)
    for use in (host.to, torch.cuda.set_device):
        with pytest.raises(RuntimeError, match="invalid device ordinal"):
            use(2)


@pytest.mark.parametrize(
    ("visible", "gpus"),
    [("{1}", [1]), ("{1},{0}", [1, 0]), ("1,0", [1, 0]), ("1,7,0", [1]), ("cpu", []), ("", [])],
)
def test_visible_devices_are_read_at_first_use(machine, monkeypatch, visible, gpus):
    assert torch.cuda.device_count() == 2
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", visible.format(*machine.uuids))
    assert (torch.cuda.device_count(), torch.cuda.is_available()) == (len(gpus), bool(gpus))
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "0")
    for device, gpu in enumerate(gpus):
        torch.empty(device + 1, dtype=torch.uint8, device=device)
        assert machine.memory_used(os.getpid(), gpu) == CONTEXT + device + 1
    if not gpus:
        with pytest.raises(RuntimeError, match="No CUDA GPUs"):
            torch.ones(1).cuda()


def test_devices_do_not_mix():
    first, host = torch.ones(2, device=CUDA0), torch.ones(2)
    for mix in (
        lambda: first + host,
        lambda: first @ first.to(CUDA1),
        lambda: torch.cat([host, first]),
        lambda: host[first.long()],
        lambda: torch.tensor(1.0).add_(first[0]),
        lambda: nn.LayerNorm(2)(first),
        lambda: nn.Conv1d(1, 1, 1)(first.view(1, 1, 2)),
    ):
        with pytest.raises(RuntimeError, match="same device"):
            mix()
    assert (torch.tensor(2.0) * first[torch.tensor([1])]).tolist() == [2]


def convolutional():
    layers = [nn.Conv2d(2, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten()]
    return nn.Sequential(*layers, nn.LayerNorm(16), nn.Linear(16, 3)), torch.randn(5, 2, 6, 6)


def transformer():
    encoder = nn.TransformerEncoderLayer(8, 2, 16, dropout=0, batch_first=True)
    model = nn.Sequential(nn.Embedding(9, 8), encoder, nn.Flatten(), nn.Linear(32, 3))
    return model, torch.randint(9, (5, 4))


@pytest.mark.parametrize("optimizer_class", [torch.optim.Adam, torch.optim.SGD])
@pytest.mark.parametrize("make", [convolutional, transformer])
def test_training_equals_the_cpus_bit_for_bit(make, optimizer_class):
    def train(device):
        torch.manual_seed(0)
        model, inputs = make()
        optimizer = optimizer_class(model.to(device).parameters(), lr=0.01)
        for _ in range(3):
            optimizer.zero_grad()
            targets = torch.arange(5, device=device) % 3
            nn.functional.cross_entropy(model(inputs.to(device)), targets).backward()
            optimizer.step()
        with torch.inference_mode():
            return {"output": model.eval()(inputs.to(device)), **model.state_dict()}

    # The GPU has no fused attention.
    with nn.attention.sdpa_kernel(nn.attention.SDPBackend.MATH):
        actual, expected = train(CUDA1), train("cpu")
    assert {tensor.device for tensor in actual.values()} == {CUDA1}
    torch.testing.assert_close(actual, expected, rtol=0, atol=0, check_device=False)


def test_each_device_draws_from_its_own_generator():
    def draw(device):
        noise = torch.randn(32, device=device) + torch.randperm(32, device=device)
        return nn.functional.dropout(noise).tolist()

    torch.manual_seed(3)
    host_state, states = torch.get_rng_state(), torch.cuda.get_rng_state_all()
    first = draw(CUDA1)
    assert 0 in first and draw(CUDA1) != first
    assert torch.equal(torch.get_rng_state(), host_state)
    assert torch.equal(torch.cuda.get_rng_state(), states[0])
    torch.cuda.set_rng_state_all(states)
    assert draw(CUDA1) == first
    torch.cuda.manual_seed(3)
    assert draw(CUDA0) == first


def test_views_share_memory_and_keep_their_lazy_bits():
    base = torch.tensor([1 + 2j, 3 + 4j], device=CUDA1)
    conjugate, negative, parts = base.conj(), base.conj().imag, torch.view_as_real(base)
    parts[0].mul_(2)
    assert conjugate.is_conj() and conjugate.cpu().tolist() == [2 - 4j, 3 - 4j]
    assert negative.is_neg() and (negative + 0).tolist() == [-4, -4]
    assert parts.resize_(3, 2).untyped_storage() is base.untyped_storage()
    assert base.tolist() == [2 + 4j, 3 + 4j]


def test_views_stay_the_kind_of_their_base_in_inference_mode():
    base = torch.ones(2, device=CUDA0)
    with torch.inference_mode():
        results = [base.view(2), base.unfold(0, 1, 1), base.add_(1), base + 1]
    assert [tensor.is_inference() for tensor in results] == [False, False, False, True]


def test_storages_move_between_devices():
    host = torch.arange(4.0).untyped_storage()
    for storage in (host.cuda(1), host.cuda().to(device=CUDA1), copy.deepcopy(host.cuda(1))):
        assert storage.device == CUDA1 and storage.cpu().tolist() == host.tolist()
        whole = torch.tensor(storage, dtype=torch.float32, device=CUDA1)
        torch.empty(0, device=CUDA1).set_(storage, 1, (2,), (2,)).neg_()
        assert whole.tolist() == [0, -1, 2, -3]


@pytest.mark.parametrize(
    ("location", "device"), [(None, "cuda:1"), ("cpu", "cpu"), (CUDA0, "cuda:0")]
)
def test_saved_tensors_load_where_asked(location, device):
    file = io.BytesIO()
    base = torch.arange(4.0, device=CUDA1)
    torch.save([base, base[2:]], file)
    file.seek(0)
    base, view = torch.load(file, map_location=location)
    view.zero_()
    assert (str(base.device), base.tolist()) == (device, [0, 1, 0, 0])


def test_memory_is_limited_and_held_until_the_cache_is_emptied(machine):
    def figures():
        ledger = machine.memory_used(os.getpid(), 1)
        return torch.cuda.memory_allocated(1), torch.cuda.memory_reserved(1), ledger

    tensor = torch.ones(4 * MIB, device=CUDA1)
    pynvml.nvmlInit()
    [sample] = pynvml.nvmlDeviceGetProcessUtilization(pynvml.nvmlDeviceGetHandleByIndex(1), 0)
    assert sample.pid == os.getpid()
    machine.book(os.getppid(), 1, memory=40 * MIB)
    with pytest.raises(torch.OutOfMemoryError):
        tensor + 1
    assert figures() == (16 * MIB, 16 * MIB, CONTEXT + 16 * MIB)
    assert torch.cuda.mem_get_info(1) == (8 * MIB - CONTEXT, 64 * MIB)
    del tensor
    assert figures() == (0, 16 * MIB, CONTEXT + 16 * MIB)
    torch.cuda.empty_cache()
    assert figures() == (0, 0, CONTEXT)
    assert torch.cuda.max_memory_allocated(1) == 16 * MIB
    torch.cuda.reset_peak_memory_stats(1)
    assert torch.cuda.max_memory_allocated(1) == 0


def test_pinned_memory_is_host_memory_that_counts_as_pinned(machine):
    pinned = [torch.arange(4.0).pin_memory(), torch.zeros(4, pin_memory=True)]
    assert [(t.device, t.is_pinned()) for t in pinned] == [(torch.device("cpu"), True)] * 2
    assert pinned[0].to(CUDA1, non_blocking=True).tolist() == [0, 1, 2, 3]
    assert machine.memory_used(os.getpid(), 0) == 0
    del pinned
    assert not torch.zeros(4).is_pinned()


def test_a_stream_is_busy_while_asked_to_be(machine):
    with machine.busy(1):
        assert [torch.cuda.default_stream(d).query() for d in (CUDA0, CUDA1)] == [True, False]
    torch.cuda.synchronize(CUDA1)
    assert torch.cuda.default_stream(CUDA1).query()


def test_a_function_mode_sees_only_the_programs_calls():
    seen = []

    class Recorder(torch.overrides.TorchFunctionMode):
        def __torch_function__(self, function, types, args=(), kwargs=None):
            seen.append(function.__name__)
            return function(*args, **(kwargs or {}))

    storage = torch.ones(2).untyped_storage()
    with Recorder():
        torch.cuda.init()
        torch.UntypedStorage(8, device=CUDA1).copy_(storage)
        torch.ones(2).cuda().sum()
        torch.cuda.default_stream(0).query()
    assert seen == ["ones", "cuda", "sum"]


def run_script(tmp_path, source, *launcher):
    (tmp_path / "script.py").write_text(source)
    command = [sys.executable, *launcher, tmp_path / "script.py"]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


FORKING = """
import os, torch
held = [torch.ones(1000, device="cuda")]

def check_worker(_):
    held.clear()
    torch.cuda.empty_cache()
    try:
        torch.ones(1).cuda()
    except RuntimeError as error:
        assert "forked subprocess" in str(error)
    else:
        raise AssertionError("a forked worker used CUDA")

loader = torch.utils.data.DataLoader(
    range(8), batch_size=2, num_workers=1, pin_memory=True, worker_init_fn=check_worker
)
assert sum(batch.cuda(non_blocking=True).sum().item() for batch in loader) == 28
free, total = torch.cuda.mem_get_info()
assert total - free >= 4000
"""


def test_forked_workers_cannot_touch_their_parents_gpu(tmp_path):
    run_script(tmp_path, FORKING)


TWO_RANKS = """
import gc, torch, torch.distributed as dist
dist.init_process_group("gloo")
rank = dist.get_rank()
torch.cuda.set_device(rank)
model = torch.nn.Linear(1, 1, bias=False)
torch.nn.init.constant_(model.weight, 5 + rank)
for device in ("cuda", "cpu", "cuda"):
    wrapper = torch.nn.parallel.DistributedDataParallel(model.to(device))
    for _ in range(3):
        model.zero_grad()
        wrapper(torch.tensor([1.0 + rank], device=device)).backward()
        assert (model.weight.item(), model.weight.grad.item()) == (5, 1.5)
    dist.barrier()
assert model.weight.grad.device == torch.device("cuda", rank)
# The wrappers hold the process group in reference cycles. Left to the collector at exit, the group
# outlives the interpreter, and its worker thread can abort the process as it drops its last work.
del wrapper
gc.collect()
dist.destroy_process_group()
"""


def test_two_ranks_average_their_gradients(tmp_path):
    rendezvous = ["--rdzv-backend=c10d", "--rdzv-endpoint=127.0.0.1:0", "--local-addr=127.0.0.1"]
    torchrun = ["-m", "torch.distributed.run", "--nproc-per-node=2", *rendezvous]
    run_script(tmp_path, TWO_RANKS, *torchrun)


@pytest.mark.parametrize(
    ("use", "makes_context"),
    [
        (lambda: torch.empty(0, device=CUDA1), True),
        (lambda: torch.cuda.synchronize(CUDA1), True),
        (lambda: torch.cuda.Stream(CUDA1), True),
        (lambda: torch.cuda.Event().record(torch.cuda.current_stream(CUDA1)), True),
        (lambda: torch.cuda.mem_get_info(CUDA1), True),
        (lambda: torch.cuda.default_stream(CUDA1).query(), True),
        (lambda: torch.cuda.set_device(CUDA1), True),
        (lambda: torch.cuda.device(CUDA1).__enter__(), True),
        (lambda: torch.cuda.init(), False),
        (lambda: torch.cuda.manual_seed_all(1) or torch.cuda.get_rng_state(CUDA1), False),
        (lambda: torch.cuda.memory_allocated(CUDA1) + torch.cuda.memory_reserved(CUDA1), False),
        (lambda: torch.cuda.get_device_properties(CUDA1), False),
        (lambda: torch.cuda.current_stream(CUDA1), False),
    ],
)
def test_a_context_is_made_by_the_first_use_of_a_device(machine, use, makes_context):
    use()
    pynvml.nvmlInit()
    handle = pynvml.nvmlDeviceGetHandleByIndex(1)
    listed = [(p.pid, p.usedGpuMemory) for p in pynvml.nvmlDeviceGetComputeRunningProcesses(handle)]
    assert listed == ([(os.getpid(), CONTEXT)] if makes_context else [])
    assert machine.memory_used(os.getpid(), 0) == 0
    torch.cuda.synchronize(CUDA1)
    torch.cuda.empty_cache()
    assert machine.memory_used(os.getpid(), 1) == CONTEXT


def test_a_context_needs_room(machine):
    machine.book(os.getppid(), 1, memory=64 * MIB - CONTEXT + 1)
    with pytest.raises(RuntimeError, match="out of memory"):
        torch.cuda.synchronize(CUDA1)
    assert machine.memory_used(os.getpid(), 1) == 0


def test_matrix_products_hold_a_workspace_until_it_is_cleared(machine):
    square = torch.ones(4, 4, device=CUDA1)
    product = square @ square
    workspace = torch.cuda.memory_allocated(CUDA1) - 2 * square.nbytes
    assert workspace >= MIB
    for again in (square @ square, torch.nn.functional.linear(square, square), square + square):
        del again
    torch.cuda.empty_cache()
    assert torch.cuda.memory_allocated(CUDA1) == 2 * square.nbytes + workspace
    assert machine.memory_used(os.getpid(), 1) == CONTEXT + 2 * square.nbytes + workspace
    assert torch.cuda.memory_allocated(CUDA0) == 0
    square.cuda(CUDA0).mv(torch.ones(4, device=CUDA0))
    assert torch.cuda.memory_allocated(CUDA0) == workspace

    torch._C._cuda_clearCublasWorkspaces()
    assert torch.cuda.memory_allocated(CUDA1) == 2 * square.nbytes
    torch.cuda.empty_cache()
    assert machine.memory_used(os.getpid(), 1) == CONTEXT + 2 * product.nbytes
    assert torch.cuda.memory_allocated(CUDA0) == 0


TRY_CONTEXT = """
import sys, torch
try:
    torch.cuda.synchronize(1)
except RuntimeError as error:
    print(error, flush=True)
else:
    print("made", flush=True)
sys.stdin.read()
"""


def test_an_exclusive_gpu_admits_one_process_at_a_time(tmp_path):
    gpus = Machine(tmp_path / "exclusive", gpus=2, compute_modes=("default", "exclusive"))
    touch = [sys.executable, "-c", "import torch; torch.ones(1, device='cuda:1')"]
    with gpus.activate(), contextlib.ExitStack() as stack:
        pynvml.nvmlInit()
        handle = pynvml.nvmlDeviceGetHandleByIndex(1)
        assert pynvml.nvmlDeviceGetComputeMode(handle) == pynvml.NVML_COMPUTEMODE_EXCLUSIVE_PROCESS
        # Four at once, so that their claims meet.
        command = [sys.executable, "-c", TRY_CONTEXT]
        rivals = [
            stack.enter_context(subprocess.Popen(command, stdin=-1, stdout=-1, text=True))
            for _ in range(4)
        ]
        *refusals, made = sorted(rival.stdout.readline() for rival in rivals)
        assert made == "made\n" and len(gpus.processes(1)) == 1
        busy = "CUDA error: CUDA-capable device(s) is/are busy or unavailable"
        assert [line.startswith(busy) for line in refusals] == [True] * 3
        torch.ones(1, device=CUDA0)  # The other GPU shares as usual.
        for rival in rivals:
            rival.stdin.close()
    subprocess.run(touch, check=True, env={**os.environ, **gpus.env})


def test_copies_take_the_time_that_the_bandwidth_gives(tmp_path):
    size = 40 * 10**6
    host = torch.ones(size, dtype=torch.uint8)
    with Machine(tmp_path / "timed", gpus=1, copy_bandwidth=0.4).activate():
        torch.cuda.synchronize()  # The context, outside the time.
        start = time.monotonic()
        host.cuda().cpu()
        elapsed = time.monotonic() - start
    assert elapsed >= 2 * size / 0.4e9


def test_the_run_command_sets_the_machine_up():
    script = """
import pynvml, torch
torch.cuda.synchronize()
pynvml.nvmlInit()
handle = pynvml.nvmlDeviceGetHandleByIndex(0)
[process] = pynvml.nvmlDeviceGetComputeRunningProcesses(handle)
print(process.usedGpuMemory, pynvml.nvmlDeviceGetComputeMode(handle))
"""
    run = [sys.executable, os.path.join(os.path.dirname(__file__), "../../emulator/run")]
    options = ["--gpus", "1", "--context-memory", "12345", "--compute-mode", "exclusive"]
    output = subprocess.check_output([*run, *options, "--", sys.executable, "-c", script])
    assert output.split() == [b"12345", str(pynvml.NVML_COMPUTEMODE_EXCLUSIVE_PROCESS).encode()]
    wrong = [*run, "--gpus", "2", "--compute-mode", "default,shared", "--", "true"]
    refused = subprocess.run(wrong, capture_output=True, text=True)
    assert (refused.returncode, refused.stderr) == (
        1,
        "run: compute modes ('default', 'shared') for 2 GPUs\n",
    )


HOLDER = """
import sys, torch
torch.ones(1, device="cuda")
print("ready", flush=True)
held = None
for line in sys.stdin:
    held = None
    torch.cuda.empty_cache()
    try:
        if int(line):
            held = torch.empty(int(line), dtype=torch.uint8, device="cuda")
        print("ok", flush=True)
    except torch.OutOfMemoryError as error:
        print(error, flush=True)
"""


def waits_for_a_lock(pid):
    with open("/proc/locks", encoding="ascii") as locks:
        return any(line.split()[1:2] == ["->"] and line.split()[5] == str(pid) for line in locks)


def test_a_count_of_memory_sees_no_claim_made_while_it_runs(machine):
    # Each fits beside the third, and only a count that saw both the first's memory and the
    # second's claim, which the first's release made room for, would find the GPU full.
    with contextlib.ExitStack() as stack:
        processes = [
            stack.enter_context(
                subprocess.Popen([sys.executable, "-c", HOLDER], stdin=-1, stdout=-1, text=True)
            )
            for _ in range(3)
        ]
        for process in processes:
            assert process.stdout.readline() == "ready\n"
            stack.callback(process.stdin.close)
        # The ledger reads accounts in the order of their names, which start with the PIDs.
        first, second, counting = sorted(processes, key=lambda process: f"{process.pid}.")

        def ask(process, size):
            process.stdin.write(f"{size}\n")
            process.stdin.flush()

        size = 24 * MIB
        ask(first, size)
        assert first.stdout.readline() == "ok\n"
        with machine.count_paused(counting.pid) as has_paused:
            ask(counting, 16 * MIB)
            wait_until(has_paused)
            ask(first, 0)
            assert first.stdout.readline() == "ok\n"
            ask(second, size)
            wait_until(
                lambda: waits_for_a_lock(second.pid) or machine.memory_used(second.pid, 0) >= size
            )
        assert [counting.stdout.readline(), second.stdout.readline()] == ["ok\n", "ok\n"]
