"""GPUs for a machine that has none. See README.md in the folder above."""

from .libraries import load
from .machine import Machine

__all__ = ["Machine", "load"]
