"""The summary of a simulation log."""

import json
import sys

import pytest

from vantor_tools.simulator import tolsar

NOTHING = "mean: nan, median: nan, std: nan"


def event(time, state, **members):
    return json.dumps({"current_time": time, "state": state, **members})


def epoch(main, *uuids):
    gpus = [{"uuid": uuid} for uuid in uuids]
    return event(0, "MAIN_PROCESSING", gpu_device=gpus, main_processing_time=main, overhead_time=99)


@pytest.fixture
def analyse(tmp_path, monkeypatch, capsys):
    def analyse(*lines):
        log = tmp_path / "simulation.log"
        log.write_text("".join(line + "\n" for line in lines))
        monkeypatch.setattr(sys, "argv", ["analyser", str(log)])
        tolsar.main()
        return capsys.readouterr().out.splitlines()

    return analyse


def test_runs_are_summarised_and_other_lines_skipped(analyse):
    assert analyse(
        "csvfile:{whatever",
        "config:{'_njob': 9, '_nepoch': 9}",
        "config:{'x': 1, '_njob': 3, '_nepoch': 2, 'y': 1}",
        "config:{}",
        '{"current_time": -100}',
        "simulation # 5",
        *(event(10, "START"), event("4", "START"), event(7, "START")),
        *(event(25, "END"), event(30, "END"), event(26, "END")),
        epoch("6", "a"),
        event(1000, "END", note="UserWarning"),
        event(1000, "WAITING"),
        event(1000, "MAIN_PROCESSING", gpu_device=None),
        "WARNING:root:x",
        "INFO:root:x",
        "x.py:1: RuntimeWarning: x",
        "  warnings.warn(",
        "simulation #2# again",
        event(10, "END"),
        epoch(2, "a", "b", None),
        epoch(1, "a"),
        "simulation # 3",
    ) == [
        "num_job: 3",
        "num_epoch: 2",
        "num_simulation: 3",
        "total_time: mean: 12.00, median: 10.00, std: 13.11",  # 26, 10, 0
        "gpu_time: mean: 3.67, median: 5.00, std: 3.21",  # 6, 5, 0
        "gpu_util_rate: mean: 0.37, median: 0.37, std: 0.19",  # 6/26, 5/10, none
    ]


def test_logs_without_anything_to_measure(analyse):
    assert analyse() == [
        *("num_job: 0", "num_epoch: 0", "num_simulation: 0"),
        *(f"{figure}: {NOTHING}" for figure in ("total_time", "gpu_time", "gpu_util_rate")),
    ]
    assert analyse("simulation # 0", epoch(1, "a"))[3:] == [
        "total_time: mean: 0.00, median: 0.00, std: nan",
        "gpu_time: mean: 1.00, median: 1.00, std: nan",
        f"gpu_util_rate: {NOTHING}",
    ]


@pytest.mark.parametrize(
    ("line", "problem"),
    [
        ('{"current_time": 1, "sta', """not a JSON object: '{"current_time": 1, "sta'"""),
        ("[1]", "not a JSON object: '[1]'"),
        ('{"current_time": 1}', "'state' is missing"),
        (event(None, "START"), "'current_time' is not a number: None"),
        (epoch("long", "a"), "'main_processing_time' is not a number: 'long'"),
        (epoch(1, "a").replace('{"uuid": "a"}', "3"), "'gpu_device' is not a list of objects: [3]"),
        ("simulation 1", "a run header without '#': 'simulation 1'"),
        ("simulation # one", "the run number 'one' is not a whole number"),
        ("config:{'_njob': 1, '_nepoch': 1} (main_mean=fast)", "main_mean is not a number: 'fast'"),
    ],
)
def test_unreadable_line_is_named_and_nothing_printed(analyse, capsys, line, problem):
    with pytest.raises(SystemExit) as refusal:
        analyse("simulation # 0", event(0, "START"), line, event(1, "END"))
    (message,) = str(refusal.value).splitlines()
    assert message.endswith(
        f"simulation.log, line 3: {problem}; give the log that vantor_simulator printed, unchanged"
    )
    assert capsys.readouterr().out == ""
