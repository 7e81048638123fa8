"""Checkpoints and the job history, against another local user of the machine."""

import errno
import json
import shutil
import stat
import sys
import tempfile
import uuid
from pathlib import Path

import pytest
import torch
from morvane.pytorch import PyTorchMorvane
from support import (
    PATIENCE,
    UNSAFE_DIRECTORIES,
    command,
    error_as_other_user,
    make_unsafe,
    run,
    started,
)

DUNMOR = command("dunmor")
# In restart mode it waits for a line after each epoch's training, from its second run on: the
# first has handed over to that, with a checkpoint.
TRAINING_JOB = [sys.executable, Path(__file__).with_name("training_job.py"), "lent"]
RESTART = {"KIV_USE_RESTART": "1"}
DENIED = (errno.EACCES, errno.EPERM)


@pytest.fixture
def shared():
    """A directory like /tmp: every user may write to it, and the sticky bit guards each entry."""
    path = Path(tempfile.mkdtemp())
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path)


def mode(path):
    return stat.S_IMODE(path.lstat().st_mode)


def job_of(history):
    return json.loads(history.read_text().splitlines()[0])["job"]


@pytest.mark.parametrize(("top_parts", "umask"), [((), 0o000), (("made", "here"), 0o277)])
def test_another_user_cannot_read_replace_or_redirect_checkpoints(server, shared, top_parts, umask):
    top, history = shared.joinpath(*top_parts), shared / "logs" / "history"
    options = ["--checkpoints-topdir", top, "--history-path", history]
    with started([DUNMOR, *options, "--", *TRAINING_JOB], RESTART, stdin=-1, umask=umask) as job:
        assert job.stdout.readline().startswith("GPU-")
        directory = top / job_of(history)
        checkpoint = directory / "checkpoint.bin"
        made = [shared.joinpath(*top_parts[:end]) for end in range(1, len(top_parts) + 1)]
        made += [directory, history.parent]
        assert {path: mode(path) for path in made} == dict.fromkeys(made, 0o700)
        assert (mode(checkpoint), mode(history)) == (0o600, 0o600)

        assert error_as_other_user(lambda: (shared / "theirs").mkdir()) == 0
        attempts = {
            "read": checkpoint.read_bytes,
            "read the history": history.read_text,
            "replace": lambda: directory.rename(shared / "theirs" / "moved"),
            "redirect": lambda: (directory / "checkpoint.bin.new").symlink_to(shared / "theirs"),
        }
        results = {name: error_as_other_user(attempt) for name, attempt in attempts.items()}
        assert all(result in DENIED for result in results.values()), results

        job.communicate(timeout=PATIENCE)
    assert job.returncode == 0 and not directory.exists()


@pytest.mark.parametrize("kind", UNSAFE_DIRECTORIES)
def test_a_job_stops_before_it_writes_to_a_swapped_directory(server, tmp_path, kind):
    top, history, marker = tmp_path / "top", tmp_path / "history", tmp_path / "marker"
    options = ["--checkpoints-topdir", top, "--history-path", history]
    with started([DUNMOR, *options, "--", *TRAINING_JOB], RESTART, stdin=-1) as job:
        assert job.stdout.readline().startswith("GPU-")
        planted = make_unsafe(kind, top / job_of(history), marker)
        content = planted.read_bytes()
        _, errors = job.communicate(timeout=PATIENCE)
    assert job.returncode == 1
    assert "PermissionError: Unsafe checkpoint directory" in errors
    assert planted.read_bytes() == content and not marker.exists()


def test_the_launcher_refuses_a_top_directory_that_others_can_write_to(server, tmp_path):
    top = tmp_path / "top"
    top.mkdir(mode=0o777)
    top.chmod(0o777)
    result = run([DUNMOR, "--checkpoints-topdir", top, "--", "touch", tmp_path / "ran"], status=1)
    (line,) = result.stderr.splitlines()
    assert line.startswith("Unsafe checkpoint directory") and "without the sticky bit" in line
    assert list(top.iterdir()) == [] and not (tmp_path / "ran").exists()
    assert server.pool_is_free()


@pytest.mark.parametrize("kind", UNSAFE_DIRECTORIES)
def test_nothing_is_loaded_from_a_swapped_directory(tmp_path, monkeypatch, kind):
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    monkeypatch.setenv("KIV_CHECKPOINTS_TOPDIR", str(tmp_path / "top"))
    model, marker = torch.nn.Linear(1, 1), tmp_path / "marker"
    allocator = PyTorchMorvane(model, is_primary=False)
    planted = make_unsafe(kind, Path(allocator.tmp_dir), marker)
    content = planted.read_bytes()

    for attempt in (allocator.load_checkpoint, allocator.save_checkpoint, PyTorchMorvane):
        with pytest.raises(PermissionError, match="^Unsafe checkpoint directory"):
            attempt()
    assert planted.read_bytes() == content and not marker.exists()
