"""What the package installs."""

import importlib.metadata
import re

import pytest
from support import command, python, run

INSTALLED = importlib.metadata.distribution("vantor")
LIBRARIES = [file for file in INSTALLED.files if file.suffix == ".so"]
NEED_A_FRAMEWORK = {"pytorch", "fennic", "tensorflow", "sorvik", "tolte", "skellan", "sorvik_main"}


def module_name(library):
    return ".".join([*library.parent.parts, library.name.split(".")[0]]).removesuffix(".__init__")


def test_each_module_exports_only_its_entry_point_and_links_only_to_the_system():
    assert LIBRARIES
    for library in LIBRARIES:
        symbols = run(["nm", "--dynamic", "--defined-only", "--just-symbols", library.locate()])
        assert symbols.stdout.split() == [f"PyInit_{module_name(library).split('.')[-1]}"]
        needed = re.findall(r"NEEDED +(\S+)", run(["objdump", "-p", library.locate()]).stdout)
        system = r"(lib(c|m|stdc\+\+|gcc_s|pthread|asan|ubsan)|ld-linux.*)\.so.*"
        assert [name for name in needed if not re.fullmatch(system, name)] == []


def test_only_the_framework_modules_import_a_framework():
    names = [module_name(library) for library in LIBRARIES]
    program = python(f"""
        import importlib, sys, morvane.dunmor
        assert "pandas" not in sys.modules
        for name in {[name for name in names if NEED_A_FRAMEWORK.isdisjoint(name.split("."))]}:
            importlib.import_module(name)
        assert not {{"torch", "tensorflow"}} & set(sys.modules)
    """)
    run(program)


@pytest.mark.parametrize("name", sorted(INSTALLED.entry_points.names))
def test_each_command_starts(name, machine):
    assert run([command(name), "--help"]).stdout
