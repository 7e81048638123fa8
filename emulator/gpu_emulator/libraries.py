"""Finds and loads the compiled halves."""

import ctypes
import functools
import os

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
BUILD = os.path.join(os.path.dirname(ROOT), "build", "emulator")

Visitor = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int64)


def _built(name, target):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: run `make -C {ROOT} {target}`")
    return path


def _read(path):
    with open(path, "rb") as file:
        return file.read()


@functools.cache
def nvml():
    """The NVML half. Once it is loaded, pynvml finds it by name without a library path."""
    library = ctypes.CDLL(_built("libnvidia-ml.so.1", "nvml"))
    library.ledger_is_running.restype = ctypes.c_bool
    library.ledger_book.restype = ctypes.c_bool
    return library


@functools.cache
def cuda(torch_directory):
    """The CUDA half, bound to the PyTorch in that directory."""
    path = _built("libemulated_cuda.so", "cuda")
    if _read(_built("torch_version", "cuda")) != _read(os.path.join(torch_directory, "version.py")):
        raise ImportError(f"{path} was built for another PyTorch than {torch_directory}")
    # The first two steps of PyTorch's own start-up.
    ctypes.CDLL(os.path.join(torch_directory, "lib", "libtorch_global_deps.so"), ctypes.RTLD_GLOBAL)
    ctypes.CDLL(os.path.join(torch_directory, "lib", "libtorch_cpu.so"))
    # Holding the GIL keeps these short calls atomic for Python threads.
    library = ctypes.PyDLL(path)
    library.cuda_is_in_bad_fork.restype = ctypes.c_bool
    library.cuda_device_uuid.restype = ctypes.c_char_p
    library.cuda_device_memory.restype = ctypes.c_int64
    library.cuda_use_device.restype = ctypes.c_char_p
    return library
