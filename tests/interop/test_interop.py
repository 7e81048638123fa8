"""What is declared through the interop layer must pass for Python written by hand."""

import collections
import contextlib
import copy
import functools
import gc
import importlib.util
import inspect
import pickle
import pydoc
import sys
import traceback
import tracemalloc
import weakref
from fractions import Fraction

import interop_probe as probe
import pytest
from support import python, run


def variadic(a, b, c=3, *rest, only, **more):
    return a, b, c, rest, only, more


def three(a, b, c):
    pass


def outcome(function, args, kwargs):
    try:
        return function(*args, **kwargs)
    except TypeError as error:
        return str(error)


def raiser(error):
    def body(*_):
        raise error

    return body


def new_run(name, **names):
    """A fresh module object of the probe, with some names set before its definition runs."""
    spec = importlib.util.find_spec(probe.__name__)
    module = importlib.util.module_from_spec(spec)
    module.__name__ = name
    vars(module).update(names)
    return module, spec.loader


class Named:
    def lineage(self):
        return "Named"


def square_of(shape):
    class Square(shape, Named):
        def area(self):
            return self.size**2

    return Square


Square = square_of(probe.Shape)


def test_each_private_member_of_the_interpreter_that_we_use_is_there():
    missing = [
        f"{module}.{name}"
        for module, name in probe.private_interpreter_members()
        if not hasattr(importlib.import_module(module), name)
    ]
    assert not missing, f"Python {sys.version.split()[0]} lacks {', '.join(missing)}"


@pytest.mark.parametrize("model", [variadic, three])
def test_arguments_bind_and_fail_as_in_python(model):
    compiled = getattr(probe, model.__name__)
    assert inspect.signature(compiled) == inspect.signature(model)
    for count in range(6):
        for names in ["", "only", "b only", "c b a only", "a only", "only rest more", "c", "a b c"]:
            call = (range(count), dict.fromkeys(names.split(), "keyword"))
            assert outcome(compiled, *call) == outcome(model, *call)


def test_annotations_decide_what_is_accepted():
    assert probe.typed(2.7, Fraction(1, 2), [0], "\udcff", None, [1], 5) == (
        (2, 0.5, True, "\udcff", None, [1], 5)
    )
    subclass = type("Text", (str,), {})
    for name, value in [
        ("count", "3"),
        ("count", None),
        ("ratio", "1.5"),
        ("text", subclass()),
        ("text", None),
        ("limit", 1j),
        ("items", (1,)),
    ]:
        with pytest.raises(TypeError, match=rf"typed\(\) argument '{name}'"):
            probe.typed(**{name: value})
    # A call that gives every parameter by position is checked as one that leaves some out.
    every = (3, 0.5, True, "text", None, [1], subclass())
    assert probe.typed(*every) == every
    for position, name, value in [(0, "count", "3"), (3, "text", subclass()), (4, "limit", 1j)]:
        with pytest.raises(TypeError, match=rf"typed\(\) argument '{name}'"):
            probe.typed(*every[:position], value, *every[position + 1 :])
    assert probe.typed(True, 1, 0, *every[3:])[:3] == (1, 1.0, False)
    for count in [2**40, -(2**63), 2**63 - 1]:
        assert probe.typed(count)[0] == count
    for count in [2**63, -(2**63) - 1, 2**70]:
        with pytest.raises(OverflowError):
            probe.typed(count)


def test_a_call_by_position_allocates_nothing():
    three = probe.three
    tracemalloc.start()
    three(1, 2, 3)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert peak == 0


def test_functions_can_be_inspected_wrapped_and_pickled(monkeypatch):
    assert probe.typed.__annotations__["limit"] == "Optional[int]"
    text = pydoc.plain(pydoc.render_doc(probe))
    assert "typed(count: 'int' = 0" in text and "Returns its arguments." in text

    wrapper = functools.wraps(probe.typed)(lambda: None)
    assert (wrapper.__module__, wrapper.__name__) == ("interop_probe", "typed")
    compiled_wrapper = functools.wraps(variadic)(probe.make_closure(0))
    assert inspect.signature(compiled_wrapper) == inspect.signature(variadic)

    assert pickle.loads(pickle.dumps(probe.Shape.area)) is copy.deepcopy(probe.Shape.area)
    monkeypatch.setattr(probe, "replaceable", 2)
    assert probe.read_global() == 2


class Logged(list):
    def pop(self):
        return ("logged", super().pop())

    def extend(self, items):
        super().extend(["logged", *items])


class LoggedDeque(collections.deque):
    def append(self, item):
        super().append(("logged", item))

    def popleft(self):
        return ("logged", super().popleft())


@pytest.mark.parametrize("kind", [list, Logged, collections.deque, LoggedDeque])
def test_container_views_change_a_container_as_its_own_methods_do(kind):
    # Plain containers are changed in place; any other goes through its methods. The items are made
    # afresh, so that a slip in their references would free one while in use.
    def run(operation, *arguments):
        items = kind([[1], [2]])
        return operation(items, *(make(items) for make in arguments)), list(items)

    assert run(probe.pop_back) == run(kind.pop)
    more = [lambda _: ([3], [4]), lambda _: [[3]], lambda _: iter([[5]]), lambda items: items]
    for make in more:
        assert run(probe.extend, make) == run(kind.extend, make)
    if issubclass(kind, collections.deque):
        assert run(probe.push_back, lambda _: [3]) == run(kind.append, lambda _: [3])
        assert run(probe.pop_front) == run(kind.popleft)
    empty = kind()
    with pytest.raises(IndexError):
        probe.pop_back(empty)


def test_classes_are_ordinary_classes():
    with pytest.raises(TypeError, match="abstract"):
        probe.Shape()
    square = Square()
    square.size = 3.5
    assert (square.area(), square.lineage(), square.kind(), square.sides()) == (
        (9, "Named", Square, 4)
    )
    assert vars(square) == {"_size": 3}
    assert probe.Shape.area.__qualname__ == "Shape.area"


def test_names_resolve_in_the_module_object_that_defined_them(monkeypatch):
    again, loader = new_run("__main__")
    loader.exec_module(again)
    monkeypatch.setattr(probe, "replaceable", "first")
    again.replaceable = "again"
    Again = square_of(again.Shape)
    assert (probe.read_global(), probe.logger_name(), Square().lineage()) == (
        ("first", probe.__name__, "Named")
    )
    assert (again.read_global(), again.logger_name(), Again().lineage()) == (
        ("again", "__main__", "Named")
    )
    # What one module object's namespace gave is not what the other's gives.
    for module in [probe, again, probe]:
        assert module.read_remembered_global() == module.read_global()
    monkeypatch.setattr(probe, "replaceable", "replaced")
    assert probe.read_remembered_global() == "replaced"


def test_a_remembered_class_value_follows_writes_to_the_class_and_its_bases():
    class Base:
        tag = "base"

    class Child(Base):
        pass

    assert (probe.own_class_entry(Child, "tag"), probe.remembered_tag(Child)) == ((), "base")
    Base.tag = "changed"
    assert probe.remembered_tag(Child) == "changed"
    Child.tag = None
    assert probe.own_class_entry(Child, "tag") == (None,)
    assert [probe.remembered_tag(cls) for cls in (Child, Base, Child)] == [None, "changed", None]
    Child.tag = "own"
    # A lookup by the interpreter gives the class a new version tag before ours looks again.
    assert Child.tag == "own"
    assert probe.remembered_tag(Child) == "own"


def test_super_starts_after_the_class_of_the_method_even_when_names_repeat():
    again, loader = new_run("__main__")
    loader.exec_module(again)
    for module in [probe, again]:
        assert module.FirstTwin is not module.Twin
        Both = type("Both", (module.FirstTwin, module.Twin, Named), {})
        assert Both().lineage() == ("FirstTwin", ("Twin", "Named"))


@pytest.mark.parametrize("call", [probe.super_of_unfinished, probe.super_of_none])
def test_super_of_a_class_that_was_never_created_is_an_error(call):
    with pytest.raises(SystemError, match="has not created this class"):
        call(Square())


def failed_run(error):
    """Runs the probe's definition into the error; returns a weak reference to the module object."""
    module, loader = new_run("__main__", abort_definition=error)
    try:
        loader.exec_module(module)
    except BaseException as raised:
        assert raised is error
        return weakref.ref(module)
    raise AssertionError("the run did not fail")


def test_a_failed_run_raises_its_own_error_and_leaves_nothing_behind(monkeypatch):
    original = object()
    monkeypatch.setattr(probe, "replaceable", original)
    for error in [ModuleNotFoundError("no module named 'missing'"), SystemExit(3)]:
        module = failed_run(error)
        error.__traceback__ = None
        gc.collect()
        assert module() is None
    assert (probe.read_global(), probe.logger_name()) == (original, probe.__name__)


def test_cycles_through_closures_are_collected():
    holder = type("Holder", (), {})()
    holder.closure = probe.make_closure(holder)
    assert holder.closure() is holder
    alive = weakref.ref(holder.closure)
    del holder
    gc.collect()
    assert alive() is None


def test_except_and_finally_chain_their_exceptions():
    first = KeyError("first")
    for block in [
        lambda then: probe.run_finally(raiser(first), then),
        lambda then: probe.run_except(raiser(first), LookupError, then),
    ]:
        with pytest.raises(ValueError) as caught:
            block(raiser(ValueError()))
        assert caught.value.__context__ is first
        assert sys.exc_info() == (None, None, None)

    cleaned = []
    assert probe.run_finally(lambda: 7, lambda: cleaned.append(1)) == 7
    with pytest.raises(KeyError) as caught:
        probe.run_finally(lambda: probe.run_except(raiser(KeyError()), OSError, id), cleaned.clear)
    assert cleaned == []
    frames = [frame.name for frame in traceback.extract_tb(caught.tb)]
    assert frames[1:] == ["run_finally", "<lambda>", "run_except", "body"]

    with pytest.raises(ValueError, match="from C"):
        probe.throw_from_cpp()


def test_with_lets_the_manager_see_and_swallow_exceptions():
    seen = []
    probe.run_with(contextlib.nullcontext("entered"), seen.append)
    assert seen == ["entered"]
    probe.run_with(contextlib.suppress(KeyError), raiser(KeyError()))
    with pytest.raises(ValueError):
        probe.run_with(contextlib.suppress(KeyError), raiser(ValueError()))


def python_with(manager, body):
    with manager as entered:
        body(entered)


def with_events(statement, methods, body):
    """What a `with` statement does with a manager that has only the given methods, in order."""
    events = []

    def record(name):
        return lambda *_: events.append(name)

    manager = type("Manager", (), {name: record(name) for name in methods})()
    try:
        statement(manager, lambda _: body(manager, events))
    except Exception as error:
        events.append(type(error))
    return events


def test_with_looks_up_both_methods_before_entering():
    def replace_exit(manager, events):
        type(manager).__exit__ = lambda *_: events.append("replacement")

    for methods, body in [
        (["__enter__"], lambda manager, events: events.append("body")),
        (["__exit__"], lambda manager, events: events.append("body")),
        (["__enter__", "__exit__"], replace_exit),
    ]:
        expected = with_events(python_with, methods, body)
        assert with_events(probe.run_with, methods, body) == expected, methods


def test_endless_recursion_is_an_error_not_a_crash():
    endless = functools.partial(id)
    endless.__setstate__((probe.run_finally, (endless, int), {}, {}))
    with pytest.raises(RecursionError):
        endless()


def test_daemon_threads_in_compiled_frames_do_not_change_the_exit_status():
    program = python("""
        import sys, threading, time, interop_probe
        for _ in range(8):
            arguments = (lambda: [time.sleep(0)],)
            threading.Thread(target=interop_probe.call_forever, args=arguments, daemon=True).start()
        sys.exit(7)
    """)
    for _ in range(10):
        run(program, status=7)


@pytest.mark.parametrize(
    "route",
    [
        "probe.exit_thread",
        "lambda: probe.run_finally(probe.exit_thread, int)",
        "lambda: probe.run_except(probe.exit_thread, BaseException, id)",
        "lambda: probe.run_with(contextlib.nullcontext(), lambda _: probe.exit_thread())",
    ],
)
def test_a_thread_ended_while_the_interpreter_runs_unwinds_through_compiled_frames(route):
    program = python(f"""
        import contextlib
        import interop_probe as probe
        assert probe.call_in_own_thread({route})
        print("still running")
    """)
    assert run(program).stdout == "still running\n"
