"""GPUs for a machine that has none. See README.md in the folder above."""

from . import import_hook, libraries
from .machine import Machine

__all__ = ["Machine", "load"]


def load():
    """Lets this process use emulated GPUs. Call it before anything imports torch."""
    libraries.nvml()
    import_hook.install()
