"""Finds and loads the compiled halves."""

import ctypes
import functools
import os

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
BUILD = os.path.join(os.path.dirname(ROOT), "build", "emulator")

Visitor = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int64)


def _open(name, target):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: run `make -C {ROOT} {target}`")
    return ctypes.CDLL(path)


@functools.cache
def nvml():
    """The NVML half. Once it is loaded, pynvml finds it by name without a library path."""
    library = _open("libnvidia-ml.so.1", "nvml")
    library.ledger_is_running.restype = ctypes.c_bool
    library.ledger_book.restype = ctypes.c_bool
    return library


def load():
    """Lets this process use emulated GPUs. Call it before anything imports torch."""
    nvml()


def reset():
    """Forgets what this process knew of the previous machine."""
    while nvml().nvmlShutdown() == 0:
        pass
