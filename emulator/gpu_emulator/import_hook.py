"""Adds the CUDA half to PyTorch if and when a process imports it."""

import os
import sys
from importlib.machinery import PathFinder, SourceFileLoader

from . import libraries

_torch_cuda = None


class _TorchLoader(SourceFileLoader):
    def exec_module(self, module):
        global _torch_cuda
        # PyTorch looks for a CUDA backend only once, while it is imported.
        library = libraries.cuda(os.path.dirname(self.path))
        super().exec_module(module)
        from . import nccl
        from .torch_cuda import TorchCuda

        _torch_cuda = TorchCuda(library)
        _torch_cuda.install()
        nccl.install()


class _TorchFinder:
    @staticmethod
    def find_spec(name, path=None, target=None):
        spec = PathFinder.find_spec(name, path) if name == "torch" else None
        if spec and spec.origin:
            spec.loader = _TorchLoader(name, spec.origin)
        return spec


def install():
    if _TorchFinder in sys.meta_path:
        return
    if "torch" in sys.modules:
        raise RuntimeError("the GPU emulator must be loaded before torch is imported")
    sys.meta_path.insert(0, _TorchFinder)


def reset_cuda():
    """Makes torch, if it is loaded, initialise CUDA anew at its next use."""
    if _torch_cuda:
        _torch_cuda.reset()
