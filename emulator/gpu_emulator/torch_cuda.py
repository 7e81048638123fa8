"""The bindings under `torch.cuda` that a CPU build of PyTorch lacks.

PyTorch's own Python code stays in charge, so lazy initialisation and deferred seeding work as on a
real GPU, and a torch function mode sees the same calls.
"""

import ctypes
import os
import types

import torch
from torch import _C


class Stream(torch.Stream):
    def __new__(cls, device=None, priority=0, **identity):
        if identity:
            return super().__new__(cls, **identity)
        index = torch.cuda._get_device_index(device, optional=True)
        return super().__new__(cls, f"cuda:{index}", priority=priority)


class Event(torch.Event):
    def __new__(cls, enable_timing=False, blocking=False):
        # Events refuse to be compared with an instance of a subclass.
        return torch.Event("cuda", enable_timing=enable_timing, blocking=blocking)


class DeviceProperties:
    """As a CUDA build's `torch.cuda._CudaDeviceProperties`, which Dynamo takes for a constant."""

    name = gcnArchName = "Emulated GPU"  # A CUDA build gives its name for the ROCm one too.
    major, minor = 8, 0
    multi_processor_count = 1
    __slots__ = ("uuid", "total_memory")

    def __init__(self, uuid, total_memory):
        self.uuid = uuid
        self.total_memory = total_memory

    def __repr__(self):
        return (
            f"_CudaDeviceProperties(name='{self.name}', major={self.major}, minor={self.minor}, "
            f"total_memory={self.total_memory >> 20}MB, "
            f"multi_processor_count={self.multi_processor_count}, uuid={self.uuid})"
        )


class TorchCuda:
    def __init__(self, library):
        self._library = library
        self._startup_calls = list(torch.cuda._queued_calls)

    def install(self):
        vars(_C).update(
            _cuda_init=self._init,
            _cuda_getDeviceCount=self._device_count,
            _cuda_getDevice=_C._accelerator_getDeviceIndex,
            _cuda_setDevice=self._set_device,
            _cuda_synchronize=lambda: self._use(_C._accelerator_getDeviceIndex()),
            _cuda_clearCublasWorkspaces=lambda: self._library.cuda_clear_blas_workspaces(),
            _cuda_getCurrentStream=_stream_identity,
            _cuda_getDefaultStream=_stream_identity,
            _cuda_setStream=lambda **identity: None,
            _cuda_getCurrentRawStream=lambda index: 0,
            _cuda_emptyCache=_C._accelerator_emptyCache,
            _cuda_memoryStats=_C._accelerator_getDeviceStats,
            _cuda_resetPeakMemoryStats=_C._accelerator_resetPeakStats,
            _cuda_resetAccumulatedMemoryStats=_C._accelerator_resetAccumulatedStats,
        )
        vars(torch.cuda).update(
            Stream=Stream,
            Event=Event,
            _cudart=types.SimpleNamespace(cudaMemGetInfo=_C._accelerator_getMemoryInfo),
            # Wrapped because PyTorch hashes these, and ctypes functions are not hashable.
            _device_count_nvml=lambda: self._library.cuda_peek_device_count(),
            _is_in_bad_fork=lambda: self._library.cuda_is_in_bad_fork(),
            _exchange_device=self._exchange_device,
            # Leaves the device without a context until something needs one there. A function of
            # its own too, since Dynamo keys its handlers by function.
            _maybe_exchange_device=self._select_device,
            _get_device_properties=self._properties,
            _CudaDeviceProperties=DeviceProperties,
        )
        torch.cuda.graphs._cuda_isCurrentStreamCapturing = lambda: False
        torch.UntypedStorage.__new__ = staticmethod(_new_storage)
        # Autograd's device threads may still be dropping Python objects when a program exits right
        # after backward(), which aborts it. On a busy machine that happens too often for tests.
        _C._set_multithreading_enabled(False)

    def reset(self):
        self._library.cuda_forget_devices()
        vars(torch.cuda).update(
            _initialized=False,
            _cached_device_count=None,
            _queued_calls=list(self._startup_calls),
            _lazy_seed_tracker=type(torch.cuda._lazy_seed_tracker)(),
            default_generators=(),
        )
        # torch::utils::set_requires_device_init(kCUDA, true), which has no Python binding.
        bindings = ctypes.PyDLL(os.path.join(torch.__path__[0], "lib", "libtorch_python.so"))
        bindings._ZN5torch5utils24set_requires_device_initEN3c1010DeviceTypeEb(1, True)

    def _device_count(self):
        count = self._library.cuda_device_count()
        if count < 0:
            raise RuntimeError("CUDA error: cannot write to the emulator's ledger")
        return count

    def _init(self):
        count = self._device_count()
        if count == 0:
            raise RuntimeError("No CUDA GPUs are available")
        generators = tuple(torch.Generator(f"cuda:{index}") for index in range(count))
        for generator in generators:
            generator.seed()
            self._library.cuda_set_default_generator(ctypes.c_void_p(generator._cdata))
        torch.cuda.default_generators = generators

    def _use(self, index):
        """Makes this process's context on the device, as a CUDA runtime call does."""
        if refusal := self._library.cuda_use_device(index):
            raise RuntimeError(refusal.decode())

    def _select_device(self, index):
        if index < 0:
            return -1
        torch.cuda._lazy_init()
        if index >= self._device_count():
            raise RuntimeError(f"CUDA error: invalid device ordinal {index}")
        return _C._accelerator_exchangeDevice(index)

    # Selecting a device makes a context there, as cudaSetDevice does since CUDA 12.
    def _exchange_device(self, index):
        previous = self._select_device(index)
        if previous != index >= 0:
            self._use(index)
        return previous

    def _set_device(self, index):
        self._select_device(index)
        self._use(index)

    def _properties(self, index):
        return DeviceProperties(
            uuid=self._library.cuda_device_uuid(index).decode().removeprefix("GPU-"),
            total_memory=self._library.cuda_device_memory(index),
        )


def _stream_identity(index):
    stream = _C._accelerator_getStream(index)
    return stream.stream_id, stream.device_index, stream.device_type


def _new_storage(cls, *args, **kwargs):
    with _C.DisableTorchFunction():
        device = kwargs.get("device")
        if device is None or torch.device(device).type != "cuda":
            return _C.StorageBase.__new__(cls, *args, **kwargs)
        size_or_bytes = args[0] if args else 0
        make = torch.empty if isinstance(size_or_bytes, int) else torch.tensor
        return make(size_or_bytes, dtype=torch.uint8, device=device).untyped_storage()
