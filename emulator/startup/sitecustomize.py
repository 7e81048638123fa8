"""Run by every Python process on an emulated machine, which has this folder on PYTHONPATH."""

import os
import sys
from importlib.machinery import PathFinder
from importlib.util import module_from_spec

HERE = os.path.dirname(os.path.realpath(__file__))


def install_import_hook():
    sys.path.insert(0, os.path.dirname(HERE))
    try:
        from gpu_emulator import import_hook
    finally:
        del sys.path[0]
    import_hook.install()


def run_hidden_sitecustomize():
    """Runs the module of this name that the interpreter would otherwise have found."""
    folders = [os.path.realpath(folder) for folder in sys.path]
    if spec := PathFinder.find_spec("sitecustomize", folders[folders.index(HERE) + 1 :]):
        spec.loader.exec_module(module_from_spec(spec))


install_import_hook()
run_hidden_sitecustomize()
