"""What the automatic mode adds to each torch call, and to moving tensors off a GPU and back."""

import gpu_emulator

gpu_emulator.load()

import ctypes  # noqa: E402
import functools  # noqa: E402
import os  # noqa: E402
import resource  # noqa: E402
import tempfile  # noqa: E402

import torch  # noqa: E402
from measure import duration, medians, report, seconds  # noqa: E402
from morvane.sorvik import SorvikKiv  # noqa: E402
from morvane.tolte import Tolter  # noqa: E402
from support import assigner  # noqa: E402

from morvane import env  # noqa: E402

GIB = 1 << 30
KIB = 1 << 10
TENSORS = 1000
GPU = torch.device("cuda:0")


class PassThrough(torch.overrides.TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


def compare_call(what, action, target):
    def sampler(mode):
        def sample():
            with mode:
                return seconds(action, repeat=10_000)

        return sample

    hooked, plain = medians(sampler(SorvikKiv.hook()), sampler(PassThrough()))
    report(what, hooked, "a pass-through mode", plain, target)


def measure_calls():
    SorvikKiv.init()
    on_cpu = torch.ones(4)
    with SorvikKiv.hook():
        on_gpu = torch.ones(4, device="cuda")
    compare_call("hooked addition of CPU tensors", lambda: on_cpu + on_cpu, target=1.1)
    compare_call("hooked view of a CUDA tensor", lambda: on_gpu.view(2, 2), target=1.3)


def peak_memory():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def new_data(size):
    """Each sample gets its own, so that both sides find the memory allocator in the same state."""
    torch.cuda.empty_cache()
    return [torch.ones(size, dtype=torch.uint8, device=GPU) for _ in range(TENSORS)]


def traced_round_trip(size):
    tracer, tensors = Tolter(), new_data(size)
    for tensor in tensors:
        tracer.tensors[tensor] = GPU

    def round_trip():
        # All that a release does before its copies.
        tracer.add_grads()
        tracer.register_untraced_tensors({0: GPU})
        tracer.evacuate_tensors(0, GPU)
        torch.cuda.empty_cache()
        tracer.restore_tensors(0, GPU)

    return seconds(round_trip)


def bare_round_trip(size):
    """The copies alone: one `to` for each tensor, each way."""
    tensors = new_data(size)

    def round_trip():
        for index in range(TENSORS):
            tensors[index] = tensors[index].to("cpu")
        torch.cuda.empty_cache()
        for index in range(TENSORS):
            tensors[index] = tensors[index].to(GPU)

    return seconds(round_trip)


def gpu_allocations(size):
    """What the emulator's ledger costs a round trip: one GPU allocation and free per tensor. A GPU
    allocates from its own memory far faster."""
    torch.cuda.empty_cache()

    def allocate_and_free():
        storages = [torch.UntypedStorage(size, device=GPU) for _ in range(TENSORS)]
        del storages
        torch.cuda.empty_cache()

    return seconds(allocate_and_free)


def keep_freed_memory():
    """Or page faults swamp the copies, on whichever side malloc happens to shrink the heap."""
    trim_threshold, mmap_threshold = -1, -3
    libc = ctypes.CDLL(None)
    assert libc.mallopt(trim_threshold, -1) and libc.mallopt(mmap_threshold, 32 << 20)


def measure_moves():
    before = peak_memory()
    traced_round_trip(GIB // TENSORS)
    copies = (peak_memory() - before - GIB) / GIB
    # A move holds the data twice at its peak; the margin is for the allocators' own pages.
    verdict = "met" if copies <= 1.01 else "MISSED"
    print(f"extra memory for a round trip: {copies:.3f}x the data; target 1.01x {verdict}")

    keep_freed_memory()
    samplers = [
        functools.partial(sampler, GIB // TENSORS)
        for sampler in [traced_round_trip, bare_round_trip, gpu_allocations]
    ]
    moved, bare, allocating = medians(*samplers, rounds=11)
    report("evacuating and restoring 1 GiB", moved, "the bare copies", bare)
    print(
        f"counted out of both sides below: {duration(allocating)}, what {TENSORS} allocations and "
        f"frees of {GIB // TENSORS >> 20} MiB on the emulated GPU take in a bare loop"
    )
    report(
        "evacuating and restoring 1 GiB, less the emulator's allocations",
        moved - allocating,
        "the bare copies, less the same",
        bare - allocating,
        target=1.25,
    )

    moved, bare = medians(
        functools.partial(traced_round_trip, KIB),
        functools.partial(bare_round_trip, KIB),
        rounds=11,
    )
    per_tensor = (moved - bare) / TENSORS
    verdict = "met" if per_tensor <= 6e-6 else "MISSED"
    print(
        f"bookkeeping of a round trip, per tensor of 1 KiB: {per_tensor * 1e6:.1f} us over the "
        f"bare copies ({duration(moved)} against {duration(bare)} for {TENSORS}); "
        f"target 6 us {verdict}"
    )


with (
    tempfile.TemporaryDirectory() as folder,
    gpu_emulator.Machine(folder).activate(),
    assigner() as server,
):
    os.environ.update(KIV_SERVER=server.address, KIV_CHECKPOINTS_TOPDIR=folder)
    env.set_new_job_id()
    env.set_all_devices_visible()
    torch.set_num_threads(1)
    measure_calls()
    measure_moves()
