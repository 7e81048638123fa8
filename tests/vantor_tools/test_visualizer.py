"""From a job history to the durations of its phases."""

import json
import sys

import pytest
from vantor_tools.simulator.varnith import read_file

from vantor_tools import visualizer


def call(operation, begin, end, *inner, pid=2, job="a"):
    """The records of a call around those of the calls inside it. A killed one has no end."""

    def record(time, event):
        fields = {"time": 1.7e9 + time, "job": job, "pid": pid, "operation": operation}
        return json.dumps({**fields, "event": event}) + "\n"

    return record(begin, "begin") + "".join(inner) + ("" if end is None else record(end, "end"))


def process(calls, **who):
    """Plain calls of one process, each as (method, begin, end)."""
    return "".join(call(f"NoopMorvane.{method}", *times, **who) for method, *times in calls)


def launcher(begin, end, job="a"):
    return call("main", begin, end, pid=1, job=job)


ONE_EPOCH = [("__init__", 1, 2), ("on_device_begin", 4, 7), ("on_device_end", 11, 16)]
UP_TO_THE_GPU = {"init": (1, 1), "preproc": (1, 2), "on_device_begin": (1, 3)}
ONE_EPOCH_PHASES = {**UP_TO_THE_GPU, "gpu_learning_predict": (1, 4), "on_device_end": (1, 5)}


@pytest.fixture
def visualize(tmp_path, monkeypatch):
    """Runs the command on a history, and returns the table as the simulator reads it."""

    def visualize(history, *options, name="job_history.log"):
        (tmp_path / name).write_text(history)
        monkeypatch.setattr(sys, "argv", ["vantor_visualizer", str(tmp_path / name), *options])
        visualizer.main()
        frame = read_file(str(tmp_path / "job_history.csv"))
        return frame.pivot(index="function", columns="metric", values="value")

    return visualize


def counts_and_means(table):
    return {
        row.Index: (row.call_num, row.average) for row in table.itertuples() if row.call_num > 0
    }


def test_all_ten_phases_from_the_outermost_calls(visualize, capsys, caplog):
    history = [
        call("PyTorchMorvane.save_checkpoint", 0.5, 0.75),
        call("TensorflowMorvane.__init__", 1, 3, call("Morvane.__init__", 1, 2)),
        call("KivTFCallback.__init__", 4, 5),
        call(
            "KivTFCallback.on_epoch_begin",
            5,
            11,
            call("PyTorchMorvane.on_device_begin", 6, 10, call("Morvane.on_device_begin", 7, 8)),
        ),
        process([("on_device_end", 20, 25), ("on_device_begin", 31, 35)]),
        process(
            [("on_device_begin", 36, 37), ("on_device_end", 49, 54), ("on_device_end", 55, 56)]
        ),
        call("Morvane.finalize", 61, 69, call("Morvane.on_device_end", 62, 63)),
        launcher(0, 78),
    ]
    table = visualize("".join(history))

    assert counts_and_means(table) == {
        "before_init": (1, 1),
        "init": (1, 2),
        "preproc": (1, 3),
        "on_device_begin": (2, 4),
        "gpu_learning_predict": (2, 12),
        "on_device_end": (2, 5),
        "prepostproc": (1, 6),
        "postproc": (1, 7),
        "finalize": (1, 8),
        "after_finalize": (1, 9),
    }
    assert (table.time["gpu_learning_predict"], table.time["total"]) == (24, 78)
    assert table.std_deviation["gpu_learning_predict"] == pytest.approx(8**0.5)
    assert table.std_deviation["init"] == 0
    assert len(table) == 11 and caplog.messages == []
    assert "main 2 12.000000 2.828427" in " ".join(capsys.readouterr().out.split())


@pytest.mark.parametrize(
    ("history", "phases"),
    [
        pytest.param(
            process([*ONE_EPOCH[:2], ("finalize", 30, 32)]),
            {**UP_TO_THE_GPU, "gpu_learning_predict": (1, 23), "finalize": (1, 2)},
            id="finalized on the GPU",
        ),
        pytest.param(
            process(ONE_EPOCH[:2]) + launcher(0, 40),
            {**UP_TO_THE_GPU, "before_init": (1, 1), "gpu_learning_predict": (1, 33)},
            id="ended on the GPU",
        ),
        pytest.param(
            process([*ONE_EPOCH[:2], ("on_device_end", 11, None)]),
            {**UP_TO_THE_GPU, "gpu_learning_predict": (1, 4)},
            id="killed in a call",
        ),
        pytest.param(
            process(ONE_EPOCH) + process([(m, b + 0.5, e + 0.5) for m, b, e in ONE_EPOCH], pid=3),
            {**ONE_EPOCH_PHASES, "postproc": (1, 0.5)},
            id="two ranks",
        ),
        pytest.param(
            process([("__init__", 1, 2), ("on_device_begin", 4, 4.5)], pid=9)
            + process([("__init__", 5, 6), ("on_device_begin", 6.5, 7), ONE_EPOCH[2]], pid=3),
            {**ONE_EPOCH_PHASES, "init": (2, 1), "postproc": (1, 0)},
            id="restarted on its GPU",
        ),
    ],
)
def test_jobs_off_the_straight_road(visualize, history, phases):
    table = visualize(history)
    assert counts_and_means(table) == phases
    assert table.average["prepostproc"] == table.std_deviation["prepostproc"] == 0


def test_last_job_or_all_jobs(visualize):
    history = (
        process(ONE_EPOCH)
        + process([("__init__", 0, 3), *ONE_EPOCH[1:]], job='b,"')
        + call("Morvane.save_checkpoint", 4, 5)
    )
    assert counts_and_means(visualize(history))["init"] == (1, 3)
    assert counts_and_means(visualize(history, "-a"))["init"] == (2, 2)


@pytest.mark.parametrize(
    ("history", "options", "who"),
    [
        pytest.param(launcher(0, 5), [], "the last job has no", id="unchanged program"),
        pytest.param(process(ONE_EPOCH[:1]), ["-a"], "no job has a", id="allocator only"),
        pytest.param(
            process(ONE_EPOCH) + launcher(0, 5, job="b"), [], "the last job has no", id="last job"
        ),
    ],
)
def test_a_history_without_a_gpu_phase_is_refused(visualize, tmp_path, history, options, who):
    with pytest.raises(SystemExit) as refusal:
        visualize(history, *options)
    (line,) = str(refusal.value).splitlines()
    assert line.startswith(f"vantor_visualizer: {tmp_path / 'job_history.log'}: {who} GPU phase")
    assert "KIV_ENABLE_AUTO=1" in line
    assert not (tmp_path / "job_history.csv").exists()


def test_torn_last_line_is_skipped_with_a_warning(visualize, caplog):
    table = visualize(process(ONE_EPOCH) + '{"time": 17')
    assert table.average["gpu_learning_predict"] == 4
    (warning,) = caplog.messages
    assert "job_history.log, line 7: skipped" in warning


@pytest.mark.parametrize(
    ("history", "line", "problem"),
    [
        ("", 1, "the file is empty"),
        ("hello", 1, "not a JSON object: 'hello'"),
        ('{"current_time": 0, "state": "START"}\n', 1, "'time' is missing"),
        (
            launcher(0, 1) + '{"time": 17\n' + launcher(2, 3),
            3,
            """not a JSON object: '{"time": 17'""",
        ),
        (launcher(0, 1).replace('"end"', '"middle"'), 2, "unknown event 'middle'"),
    ],
)
def test_foreign_file_is_an_error_and_leaves_no_table(visualize, tmp_path, history, line, problem):
    with pytest.raises(SystemExit) as refusal:
        visualize(history)
    (message,) = str(refusal.value).splitlines()
    assert message == (
        f"vantor_visualizer: {tmp_path / 'job_history.log'}, line {line}: no job history record: "
        f"{problem}; give the history that dunmor --history-path wrote"
    )
    assert not (tmp_path / "job_history.csv").exists()


def test_input_is_never_overwritten(visualize, tmp_path):
    table = tmp_path / "job_history.csv"
    (tmp_path / "job_history.log").symlink_to(table)
    for name in ("job_history.csv", "job_history.log"):
        with pytest.raises(SystemExit, match="would overwrite"):
            visualize(launcher(0, 1), name=name)
        assert table.read_text() == launcher(0, 1)
