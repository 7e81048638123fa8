"""The simulator's settings, and the job-history table that can fill them."""

import argparse
import dataclasses
import json
import math
import sys

import pytest
from support import python, run
from vantor_tools.simulator.varnith import JobStateTimeData, Varnith, create_time_config, read_file

# Phase, label in the table, and property.
PHASES = [
    ("init", "init", "initial"),
    ("before_init", "before_init", "before_initial"),
    ("preproc", "preproc", "pre"),
    ("main", "gpu_learning_predict", "main"),
    ("on_device_begin", "on_device_begin", "on_device_begin"),
    ("on_device_end", "on_device_end", "on_device_end"),
    ("post_and_pre", "prepostproc", "post_and_pre"),
    ("postproc", "postproc", "post"),
    ("finalize", "finalize", "finalize"),
    ("after_finalize", "after_finalize", "after_finalize"),
]


def pairs(settings):
    return [getattr(settings, f"{name}_processing_time") for _, _, name in PHASES]


def test_options_reach_their_phases_and_the_attribute_map(monkeypatch):
    settings = Varnith()
    assert pairs(settings) == [(mean, 0) for mean in (1, 0, 0, 5, 1, 0, 2, 0, 1, 0)]

    options = ["--njob", "3", "--nepoch", "2", "--job-start-time-range", "10", "20"]
    for number, (phase, _, _) in enumerate(PHASES):
        option = "--" + phase.replace("_", "-")
        options += [f"{option}-mean={number}", f"{option}-stddev={number}.5"]
    monkeypatch.setattr(sys, "argv", ["simulator", *options])
    assert settings.parse() is None

    assert pairs(settings) == [(number, number + 0.5) for number in range(10)]
    assert repr(vars(settings)).startswith(
        "{'_dummy_gpu_device_count': 1, '_dummy_gpu_device_memory_capacity': 137438953472, "
        "'_njob': 3, '_nepoch': 2, '_csvfile': None, '_job_start_time_range': [10.0, 20.0], "
        "'_time_param': JobStateTimeData(init_mean=0.0, init_stddev=0.5, before_init_mean=1.0, "
    )
    assert list(vars(settings))[-3:] == ["_scheduler_type", "_parser", "_simulator_parser"]


def test_option_defaults_are_those_of_construction():
    times = JobStateTimeData(*map(float, range(20)))
    settings = Varnith("table.csv", [1, 2], times, "other")
    assert (settings.csvfile, settings.scheduler_type) == ("table.csv", "other")
    assert "Mean of main time distribution (default: 6.0)" in " ".join(
        settings.parser.format_help().split()
    )

    settings.njob = 7.9
    settings.time_param = dataclasses.replace(times, main_mean=99.0)
    assert (settings.njob, settings.main_processing_time) == (7, (99, 7))

    settings.parse(settings.parser.parse_args([]))
    assert (settings.njob, settings.csvfile, settings.time_param) == (1, None, times)
    assert repr(settings.job_start_time_range) == "(1.0, 2.0)"


def test_wrong_types_are_refused():
    with pytest.raises(TypeError, match="csvfile"):
        Varnith(csvfile=3)
    for start_range in [None, (1,), (1, 2, 3), ("1", "2"), {1, 2}]:
        with pytest.raises(TypeError):
            Varnith(job_start_time_range=start_range)
    settings = Varnith()
    with pytest.raises(TypeError, match="value"):
        settings.nepoch = "3"
    with pytest.raises(AttributeError):
        settings.parse(argparse.Namespace())
    assert settings.nepoch == 1


@pytest.fixture
def table(tmp_path):
    """Writes a table whose cells hold their column's number, with some columns replaced."""

    def write(changes=None, width=112):
        columns = [("", f"other{number}", number) for number in range(width)]
        for start in (60, 87):
            for number, (_, label, _) in enumerate(PHASES, start):
                columns[number : number + 1] = [("", label, number)]
        labels = {1: "time", 30: "call_num", 57: "average", 84: "std_deviation"}
        columns = [(labels.get(n, ""), f, v) for n, (_, f, v) in enumerate(columns[:width])]
        for number, column in (changes or {}).items():
            columns[number] = column
        path = tmp_path / "table.csv"
        path.write_text(
            "".join(",".join(map(str, row)) + "\n" for row in zip(*columns, strict=True))
        )
        return str(path)

    return write


def test_table_is_relabelled_filtered_and_made_numeric(table, caplog):
    frame = read_file(
        table(
            {
                0: ("", "job_uuid", "no number"),
                2: ("accelaration_ratio", "x", 1),
                5: ("overhead_ratio", "kept", 5),
                31: ("", "overhead", 1),
                32: ("", "proc", 1),
                60: ("", "init", "abc"),
                61: ("", "before_init", ""),
                111: ("overhead_ratio", "x", 1),
            }
        )
    )
    assert list(frame.columns) == ["metric", "function", "value"]
    assert set(range(112)) - set(frame.index) == {0, 2, 31, 32, 111}
    assert list(frame.metric[[5, 29, 56, 83, 110]]) == [
        *("time", "time", "call_num", "average", "std_deviation")
    ]
    assert (frame.value[5], frame.value[60]) == (5, 0)
    assert math.isnan(frame.value[61])
    assert caplog.messages == [
        "Non-numeric value found at index 60 (metric: average, function: init): abc."
        + " " * 21
        + "Replacing with 0."
    ]


def test_table_fills_the_settings_and_is_printed(table, capsys):
    frame = read_file(table({75: ("", "init", -1), 76: ("", "blank", "")}))
    settings = Varnith()
    assert create_time_config(frame, settings) is settings
    assert pairs(settings) == [(60 + number, 87 + number) for number in range(10)]
    assert "init_mean=60.0," in repr(settings.time_param)

    (line,) = capsys.readouterr().out.splitlines()
    printed = json.loads(line.removeprefix("csvfile:"))
    assert (printed["init_average"], printed["gpu_learning_predict_average"]) == (-1, 63)
    assert '"blank_average": NaN' in line
    assert create_time_config(frame).time_param == settings.time_param


def test_table_without_a_phase_changes_nothing(table, capsys):
    settings = Varnith()
    with pytest.raises(ValueError, match="'std_deviation' of 'after_finalize'"):
        create_time_config(read_file(table({96: ("", "other", 1)})), settings)
    assert settings.time_param == Varnith().time_param
    assert capsys.readouterr().out == ""


def test_layout_is_checked_even_without_assertions(table):
    with pytest.raises(ValueError, match="column 84 .* missing"):
        read_file(table(width=84))
    path = table({30: ("calls", "x", 1)})
    code = f"from vantor_tools.simulator.varnith import read_file; read_file({path!r})"
    result = run(python(code), {"PYTHONOPTIMIZE": "1"}, status=1)
    assert "column 30 should be labelled 'call_num', but is 'calls'" in result.stderr
