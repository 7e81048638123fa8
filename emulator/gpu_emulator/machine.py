"""One emulated machine, and the handles that tests have on it."""

import contextlib
import ctypes
import os

from . import import_hook, libraries

DEFAULT_MEMORY = 16 << 30
DEFAULT_CONTEXT_MEMORY = 300 << 20
COMPUTE_MODES = ("default", "exclusive")


class Machine:
    """A machine with `gpus` GPUs of `memory` bytes each, whose ledger lives in `directory`.

    A process's first use of a GPU makes its context there, which holds `context_memory` bytes
    until the process ends. With a `copy_bandwidth` in GB/s, copies between host and GPU take the
    time that it gives. `compute_modes` has a mode for each GPU, or one for all: "exclusive"
    admits one process's context at a time.
    """

    def __init__(
        self,
        directory,
        gpus=2,
        memory=DEFAULT_MEMORY,
        *,
        context_memory=DEFAULT_CONTEXT_MEMORY,
        copy_bandwidth=0,
        compute_modes=("default",),
    ):
        if len(compute_modes) not in (1, gpus) or not set(compute_modes) <= set(COMPUTE_MODES):
            raise ValueError(f"compute modes {compute_modes!r} for {gpus} GPUs")
        if min(memory, context_memory, copy_bandwidth) < 0:
            raise ValueError("memory, context memory and copy bandwidth cannot be negative")
        self.directory = os.path.abspath(directory)
        self.memory = memory
        self.context_memory = context_memory
        self.uuids = [_new_uuid() for _ in range(gpus)]
        self.bus_ids = [f"00000000:{index + 1:02X}:00.0" for index in range(gpus)]
        self._ledger = libraries.nvml()
        for folder in ("accounts", "flags"):
            os.makedirs(os.path.join(self.directory, folder))
        modes = compute_modes * gpus if len(compute_modes) == 1 else compute_modes
        with open(os.path.join(self.directory, "gpus"), "w", encoding="ascii") as file:
            for uuid, bus_id, mode in zip(self.uuids, self.bus_ids, modes, strict=True):
                print(uuid, bus_id, int(memory), mode, file=file)
        with open(os.path.join(self.directory, "settings"), "w", encoding="ascii") as file:
            print("context_memory", int(context_memory), file=file)
            print("copy_bandwidth", float(copy_bandwidth), file=file)

    @property
    def env(self):
        """The variables that put a child process, and all under it, on this machine."""
        return {
            "GPU_EMULATOR_MACHINE": self.directory,
            "LD_LIBRARY_PATH": _prepended("LD_LIBRARY_PATH", libraries.BUILD),
            "PYTHONPATH": _prepended("PYTHONPATH", os.path.join(libraries.ROOT, "startup")),
        }

    @contextlib.contextmanager
    def activate(self):
        """Puts this process on the machine, with NVML and CUDA not yet initialised."""
        env = self.env
        saved = {name: os.environ.get(name) for name in env}
        os.environ.update(env)
        while self._ledger.nvmlShutdown() == 0:
            pass
        import_hook.reset_cuda()
        try:
            yield self
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
            import_hook.reset_cuda()

    def book(self, pid, gpu_index, memory=0, utilization=0):
        """Makes a process seem to use a GPU, beside its tensors. Replaces its earlier booking."""
        self._check(gpu_index)
        directory = os.fsencode(self.directory)
        if not self._ledger.ledger_book(
            directory, gpu_index, pid, ctypes.c_int64(memory), utilization
        ):
            raise ProcessLookupError(f"cannot book for process {pid}: it is not running")

    def memory_used(self, pid, gpu_index):
        """The bytes that a process holds on a GPU."""
        return self._usage(gpu_index).get(pid, 0)

    def processes(self, gpu_index):
        """The ids of the processes that hold memory on a GPU, ascending."""
        return [pid for pid, size in self._usage(gpu_index).items() if size]

    def fail(self, call):
        """A context in which the pynvml function of that name fails, in every process."""
        if not any(hasattr(self._ledger, call + end) for end in ("", "_v2", "_v3", "WithFlags")):
            raise ValueError(f"{call!r} is not an emulated NVML call")
        return self._flag(call)

    def busy(self, gpu_index):
        """A context in which the streams of a GPU report unfinished work, in every process."""
        self._check(gpu_index)
        return self._flag(f"busy.{gpu_index}")

    @contextlib.contextmanager
    def count_paused(self, pid):
        """A context in which the process `pid`, as it counts what a GPU holds, stops after the
        first process's account, until the context ends. Yields whether it has stopped yet."""
        path = os.path.join(self.directory, "flags", f"pause_count.{pid}")
        marker = os.path.join(path, "paused")
        os.mkdir(path)
        try:
            yield lambda: os.path.exists(marker)
        finally:
            # The process may stop again, and mark it again, until the folder is gone.
            while os.path.isdir(path):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(marker)
                with contextlib.suppress(OSError):
                    os.rmdir(path)

    @contextlib.contextmanager
    def _flag(self, name):
        path = os.path.join(self.directory, "flags", name)
        os.mkdir(path)
        try:
            yield
        finally:
            os.rmdir(path)

    def _usage(self, gpu_index):
        self._check(gpu_index)
        usage = {}
        visitor = libraries.Visitor(usage.__setitem__)
        self._ledger.ledger_visit(os.fsencode(self.directory), gpu_index, visitor)
        return usage

    def _check(self, gpu_index):
        if gpu_index not in range(len(self.uuids)):
            raise IndexError(f"no GPU {gpu_index!r} on a machine with {len(self.uuids)}")


def _new_uuid():
    return "-".join(["GPU", *(os.urandom(size).hex() for size in (4, 2, 2, 2, 6))])


def _prepended(variable, entry):
    others = [path for path in os.environ.get(variable, "").split(":") if path not in ("", entry)]
    return ":".join([entry, *others])
