"""Settings, job state, metrics and the job history."""

import json
import os
import uuid

import pytest
from support import command, python, run

from morvane import env, metrics


@pytest.mark.parametrize(
    ("variable", "value", "getter"),
    [
        ("KIV_SERVER", "host", env.get_config_server_addr_port),
        ("KIV_SERVER", ":1", env.get_config_server_addr_port),
        ("KIV_SERVER", "host:65536", env.get_config_server_addr_port),
        ("KIV_SERVER", "host:1x", env.get_config_server_addr_port),
        ("KIV_USE_RESTART", "yes", env.get_config_use_restart),
        ("KIV_LOG_LEVEL", "loud", env.get_config_log_level),
        # The launcher deletes the directory that this names.
        ("KIV_JOB_UUID", "..", env.get_config_checkpoints_topdir),
    ],
)
def test_a_malformed_setting_is_named(monkeypatch, variable, value, getter):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=variable):
        getter()


def test_defaults(monkeypatch):
    assert env.get_config_server_addr_port() == ("127.0.0.1", 50151)
    assert env.get_config_log_level() == "INFO"
    with pytest.raises(RuntimeError):
        env.get_config_checkpoints_topdir()
    monkeypatch.setenv("KIV_JOB_UUID", job := str(uuid.uuid4()))
    assert env.get_config_checkpoints_topdir() == f"{os.environ['HOME']}/.vantor/checkpoints/{job}"


def test_settings_follow_every_change_of_the_environment(monkeypatch):
    default = env.get_inherited_job_status()
    for index in range(300):
        monkeypatch.setenv(f"NEIGHBOUR_{index}", str(index))
    monkeypatch.delenv("KIV_JOB_STATUS", raising=False)
    for change, expected in [
        (lambda: os.environ.update(KIV_JOB_STATUS="one"), "one"),
        (lambda: os.environ.update(KIV_JOB_STATUS="two"), "two"),
        (lambda: os.environ.update(KIV_JOB_STATUS="one"), "one"),
        (lambda: os.environ.pop("NEIGHBOUR_0"), "one"),
        (lambda: os.environ.update(NEIGHBOUR_0="0"), "one"),
        (lambda: os.putenv("KIV_JOB_STATUS", "three"), "three"),
        (lambda: os.environ.pop("KIV_JOB_STATUS"), default),
        (lambda: os.environ.update(NEIGHBOUR_300="300"), default),
        (lambda: (os.environ.pop("NEIGHBOUR_5"), os.environ.update(KIV_JOB_STATUS="4")), "4"),
        (lambda: os.environ.pop("KIV_JOB_STATUS"), default),
        (lambda: os.environ.update(KIV_JOB_STATUS="one"), "one"),
        (lambda: os.environ.pop("NEIGHBOUR_299"), "one"),
        (lambda: os.environ.update(KIV_JOB_STATUS=""), default),
    ]:
        change()
        assert env.get_inherited_job_status() == expected


def test_the_status_pipe_keeps_messages_apart_and_is_known_by_more_than_its_number(monkeypatch):
    monkeypatch.setenv("KIV_STATUS_PIPE", "")
    read_end, write_end = env.open_pipe_for_child_write()
    assert env.get_inherited_pipeno() == write_end
    os.write(write_end, b"one")
    os.write(write_end, b"two")
    assert os.read(read_end, 128) == b"one"

    others = os.pipe()
    os.dup2(others[1], write_end)
    assert env.get_inherited_pipeno() is None
    for descriptor in (read_end, write_end, *others):
        os.close(descriptor)


def test_metrics(machine):
    def figures(gpu):
        return (
            metrics.get_gpu_memory_used_by_process_nvml(gpu, os.getpid()),
            metrics.get_gpu_utilization_by_process(gpu, os.getpid()),
        )

    machine.book(os.getppid(), 1, memory=1, utilization=1)
    machine.book(os.getpid(), 0, memory=500, utilization=30)
    assert figures(machine.uuids[0]) == (500, 30)
    assert figures(machine.uuids[1]) == figures("GPU-0") == (None, None)
    with machine.fail("nvmlInit"):
        assert figures(machine.uuids[0]) == (None, None)


RECORDED = python("""
    import os, morvane.env, morvane.history
    @morvane.history.record_history
    def leave(status):
        raise SystemExit(status)
    os.chdir("/")
    print(morvane.env.get_config_checkpoints_topdir())
    leave(status=4)
""")


def test_history_and_relative_paths(tmp_path):
    options = ["--without-kiv", "--history-path", "logs/history", "--checkpoints-topdir", "saves"]
    result = run([command("dunmor"), *options, "--", *RECORDED], status=4, cwd=tmp_path)

    records = [json.loads(line) for line in (tmp_path / "logs/history").read_text().splitlines()]
    records.sort(key=lambda record: record["time"])
    assert [(record["operation"], record["event"]) for record in records] == [
        ("main", "begin"),
        ("leave", "begin"),
        ("leave", "end"),
        ("main", "end"),
    ]
    (job,) = {record["job"] for record in records}
    assert result.stdout == f"{tmp_path}/saves/{job}\n"


def test_an_unwritable_history_costs_one_warning():
    job = {"KIV_HISTORY_PATH": "/dev/full", "KIV_JOB_UUID": str(uuid.uuid4())}
    (warning,) = run(RECORDED, job, status=4).stderr.splitlines()
    assert warning.startswith("Cannot write the job history /dev/full")
