"""The command runner, and the three drivers that chain commands with it."""

import datetime
import json
import os
import re
import sys
from pathlib import Path

import pytest
from support import command, run
from vantor_tools.ambrix import ambrix

from vantor_tools import brask, merrin
from vantor_tools.simulator import pellow

# A job with the simulator's default times, and two epochs.
CALLS = [
    ("__init__", 0, 1),
    *[("on_device_begin", 1, 2), ("on_device_end", 7, 7)],
    *[("on_device_begin", 9, 10), ("on_device_end", 15, 15)],
    ("finalize", 15, 16),
]


@pytest.fixture(autouse=True)
def workplace(tmp_path, monkeypatch):
    """A working directory with a job history, and the installed commands on the search path."""
    monkeypatch.chdir(tmp_path)
    Path("bin").mkdir()
    search_path = [tmp_path / "bin", Path(sys.executable).parent, os.environ["PATH"]]
    monkeypatch.setenv("PATH", os.pathsep.join(map(str, search_path)))
    with open("job.v1.log", "w") as history:
        for method, *times in CALLS:
            for event, time in zip(["begin", "end"], times, strict=True):
                record = {"time": time, "job": "a", "pid": 1, "operation": f"NoopMorvane.{method}"}
                print(json.dumps({**record, "event": event}), file=history)


def replace_command(name, script):
    path = Path("bin", name)
    path.write_text(f"#!/bin/sh\n{script}\n")
    path.chmod(0o755)


@pytest.fixture
def drive(monkeypatch):
    """Calls a driver in this process, and returns its exit status."""

    def drive(entry, arguments):
        monkeypatch.setattr(sys, "argv", ["driver", *arguments.split()])
        try:
            entry()
        except SystemExit as request:
            return request.code
        return 0

    return drive


def test_runner_appends_output_and_sets_directory_and_environment(tmp_path, capsys):
    argv = ["/bin/sh", "-c", 'cat; echo "$PWD $A $HOME"; echo problem >&2']
    for value in "12":
        ambrix(argv, tmp_path / "bin", "step", {"A": value}, input=b"> ")
    assert Path("bin/step.log").read_text() == f"> {tmp_path}/bin 1 \n> {tmp_path}/bin 2 \n"
    assert Path("bin/step.err").read_text() == "problem\n" * 2
    assert capsys.readouterr().out == f"Command '{argv}' successful.\n" * 2
    with pytest.raises(TypeError, match="cwd"):
        ambrix(argv, ".", "step", cwd="/")


@pytest.mark.parametrize(
    ("argv", "directory", "status", "message"),
    [
        (["sh", "-c", "exit 3"], ".", 3, "Command '{}' failed with return code 3"),
        (["sh", "-c", "kill -9 $$"], ".", -9, "Command '{}' failed with return code -9"),
        (["true"], "gone", 1, "File not found: [Errno 2] No such file or directory: 'gone/x.log'"),
        (["./gone"], ".", 1, "File not found: [Errno 2] No such file or directory: './gone'"),
        (
            ["./bin"],
            ".",
            1,
            "Command '{}' failed to execute: [Errno 13] Permission denied: './bin'",
        ),
    ],
)
def test_runner_ends_the_process_when_a_step_fails(
    caplog, capsys, argv, directory, status, message
):
    with pytest.raises(SystemExit) as request:
        ambrix(argv, directory, "x")
    assert request.value.code == status
    assert caplog.messages == [message.format(argv)]
    assert capsys.readouterr().out == ""


def test_history_to_summary_and_table_to_summary(tmp_path):
    output = run([command("run_vantor_vis_sim"), "job.v1.log", 1, 1, 2]).stdout
    assert output.count("successful.\n") == 3
    assert output.endswith(
        "\n\nTolsar:\n num_job: 1\nnum_epoch: 1\nnum_simulation: 2\n"
        "total_time: mean: 8.00, median: 8.00, std: 0.00\n"
        "gpu_time: mean: 5.00, median: 5.00, std: 0.00\n"
        "gpu_util_rate: mean: 0.62, median: 0.62, std: 0.00\n"
        "one_job_alone_time: 8.00\n\n"
        "finish run_vantor_vis_sim\n"
    )

    (table,) = Path("log").glob("*/job.v1.csv")
    output = run([command("run_vantor_sim"), table, "+2", "002", 1]).stdout
    (directory,) = set((tmp_path / "log").iterdir()) - {tmp_path / table.parent}
    assert output.splitlines()[2:] == [
        *("num_job: 2", "num_epoch: 2", "num_simulation: 1", f"path_csv_file: {table}"),
        *(f"log_dir: {directory}", f"logfile is put to {directory}", "finish pellow"),
    ]
    summary = (directory / "vantor_sim_result_analyzer.log").read_text()
    assert "total_time: mean: 26.00" in summary and "gpu_time: mean: 20.00" in summary


def test_a_history_of_an_unchanged_program_ends_the_chain_at_the_visualizer(drive):
    plain = [sys.executable, "-c", "pass"]
    run([command("dunmor"), "--without-kiv", "--history-path", "plain.log", "--", *plain])
    assert len(Path("plain.log").read_text().splitlines()) == 2
    assert drive(merrin.merrin, "plain.log 1 1 1") == 1
    ((error,),) = [p.read_text().splitlines() for p in Path("log").glob("*/vantor_visualizer.err")]
    assert error.endswith(
        "plain.log: no job has a GPU phase (on_device_begin); "
        "record an unchanged program with KIV_ENABLE_AUTO=1"
    )
    assert not list(Path("log").glob("*/vantor_simulator.log"))


def test_a_history_recorded_while_lending_and_phase_options_beside_a_table_are_warned_of(
    drive, caplog
):
    Path("lent.log").write_text(Path("job.v1.log").read_text().replace("NoopMorvane.", "Morvane."))
    assert drive(merrin.merrin, "lent.log 1 1 1") == 0
    (warning,) = caplog.messages
    assert warning.startswith("lent.log was recorded while lending GPUs")
    (table,) = Path("log").glob("*/lent.csv")
    options = ["--csvfile", table, "--main-mean", 9, "--init-stddev", 1, "--njob", 2]
    stderr = run([command("vantor_simulator"), *options]).stderr
    (line,) = stderr.splitlines()
    assert line.endswith("so these options are ignored: --init-stddev, --main-mean")


def test_given_directory_may_be_relative_and_is_appended_to(drive, tmp_path, capsys):
    replace_command("vantor_simulator", 'test -f "$2" && echo "$@"')
    replace_command("vantor_sim_result_analyzer", 'cat "$1"')
    Path("out").mkdir()
    for _ in range(2):
        assert drive(merrin.merrin, "job.v1.log 0 -1 3 --log_dir out") == 0
    line = f"--csvfile {tmp_path}/out/job.v1.csv --njob 0 --nepoch -1 --nsim 3\n"
    assert Path("out/vantor_simulator.log").read_text() == line * 2
    assert "Tolsar" not in capsys.readouterr().out
    assert not Path("log").exists()


def test_a_driver_never_takes_a_directory_that_exists(drive):
    start = datetime.datetime.now()
    names = [f"{start + datetime.timedelta(seconds=n):%y%m%d%H%M%S}" for n in range(602)]
    for name in names[:600]:
        Path("log", name).mkdir(parents=True)
    drive(pellow.pellow, "missing.csv 1 1 1")
    drive(brask.brask, "1 1 1 missing.py")
    assert sorted(os.listdir("log")) == names


@pytest.mark.parametrize(
    ("entry", "arguments", "failing", "not_started"),
    [
        (merrin.merrin, "job.v1.log 1 1 1", "vantor_visualizer", "vantor_simulator"),
        (pellow.pellow, "job.v1.log 1 1 1", "vantor_simulator", "vantor_sim_result_analyzer"),
        (brask.brask, "1 1 1 job.v1.log", "dunmor", "run_vantor_vis_sim"),
    ],
)
def test_failing_step_ends_the_chain(drive, caplog, capsys, entry, arguments, failing, not_started):
    replace_command(failing, "exit 7")
    assert drive(entry, arguments) == 7
    (message,) = caplog.messages
    assert re.fullmatch(rf"Command '\['{failing}', .*' failed with return code 7", message)
    assert not list(Path("log").glob(f"*/{not_started}.log"))
    assert "finish" not in capsys.readouterr().out


@pytest.mark.parametrize(
    ("entry", "arguments", "message"),
    [
        (merrin.merrin, "x 1 1 1 --log_dir y", "Cannot be accessed --log_dir: y"),
        (merrin.merrin, "x 1 1 1", "Cannot be accessed path_to_log_of_without_kiv: x"),
        (merrin.merrin, "job.v1.log 1 1 1 --log_dir .", "Cannot copy job.v1.log to .* same file"),
        (
            merrin.merrin,
            "job.v1.log 1 1 1",
            r"Input to vantor_simulator\(.*csv\) is not found.: .*",
        ),
        (pellow.pellow, "x 1 1 1", r"Error: input to vantor_simulator\(x\) is not found."),
        (pellow.pellow, "bin 1 1 1", "Cannot read bin: .*Is a directory.*"),
        (brask.brask, "1 1 1 x", "File 'x' is not exist."),
    ],
)
def test_failed_check_is_one_line_and_status_1(drive, caplog, entry, arguments, message):
    replace_command("vantor_visualizer", "true")
    assert drive(entry, arguments) == 1
    assert re.fullmatch(message, caplog.text.split(maxsplit=2)[2].strip())


def test_errors_that_the_runner_lets_through_name_the_step(drive, caplog, monkeypatch):
    def refuse(*arguments):
        raise ValueError("no")

    monkeypatch.setattr(merrin, "ambrix", refuse)
    monkeypatch.setattr(brask, "ambrix", refuse)
    assert drive(merrin.merrin, "job.v1.log 1 1 1") == drive(brask.brask, "1 1 1 bin") == 1
    assert [(r.name, r.message, bool(r.exc_info)) for r in caplog.records] == [
        (
            "run_vantor_vis_sim",
            "An error occurred on run_vantor_vis_sim at vantor_visualizer.",
            True,
        ),
        ("vantor_tools.brask", "An error occurred on brask at dunmor: no", False),
    ]


def test_assessment_starts_its_steps_on_a_fresh_history(drive, tmp_path, capsys, caplog):
    history = Path.home() / ".vantor/job_history_sim.log"
    history.parent.mkdir(parents=True)
    history.write_text("an earlier assessment")
    Path("train.py").touch()
    replace_command("dunmor", 'test ! -e "$3" && test "$KIV_ENABLE_AUTO" = 1')
    replace_command("run_vantor_vis_sim", 'echo "$KIV_ENABLE_AUTO" "$@"')

    assert drive(brask.brask, "+007 2 3 train.py -- --epochs 3") == 0

    launch = ["dunmor", "--without-kiv", "--history-path", str(history), "--", "python3"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"execute {[*launch, str(tmp_path / 'train.py'), '--epochs', '3']}"
    assert lines[-1] == "finish run_vantor_assessment"
    (directory,) = (tmp_path / "log").iterdir()
    second_step = (directory / "run_vantor_vis_sim.log").read_text()
    assert second_step == f"1 {history} 7 2 3 --log_dir {directory}\n"
    summary = directory / "vantor_sim_result_analyzer.log"
    assert caplog.messages == [f"{summary.name} not found at {summary}"]
    assert "KIV_ENABLE_AUTO" not in os.environ
