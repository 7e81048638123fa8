"""Checkpoints and the job history, against another local user of the machine."""

import errno
import grp
import json
import os
import pwd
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
    OTHER_USER,
    PATIENCE,
    UNSAFE_DIRECTORIES,
    command,
    error_as_other_user,
    make_unsafe,
    python,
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


@pytest.mark.parametrize("restart", [True, False])
def test_an_open_top_directory_is_refused_at_the_start_of_restart_mode_only(
    server, tmp_path, restart
):
    top = tmp_path / "top"
    top.mkdir(mode=0o777)
    top.chmod(0o777)
    env, status = (RESTART, 1) if restart else ({}, 0)
    options = ["--checkpoints-topdir", top, "--", "touch", tmp_path / "ran"]
    lines = run([DUNMOR, *options], env, status=status).stderr.splitlines()
    if restart:
        (line,) = lines
        assert line.startswith("Unsafe checkpoint directory") and "without the sticky bit" in line
    else:
        # A job that uses no checkpoint has no need of the directory.
        assert not any("Unsafe" in line for line in lines)
    assert (tmp_path / "ran").exists() != restart
    assert list(top.iterdir()) == []
    assert server.pool_is_free()


@pytest.mark.parametrize("kind", UNSAFE_DIRECTORIES)
def test_nothing_is_loaded_from_a_swapped_directory(tmp_path, monkeypatch, kind):
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))
    monkeypatch.setenv("KIV_CHECKPOINTS_TOPDIR", str(tmp_path / "top"))
    model, marker = torch.nn.Linear(1, 1), tmp_path / "marker"
    allocator = PyTorchMorvane(model, is_primary=False)
    allocator.save_checkpoint()
    planted = make_unsafe(kind, Path(allocator.tmp_dir), marker)
    content = planted.read_bytes()

    for attempt in (allocator.load_checkpoint, allocator.save_checkpoint):
        with pytest.raises(PermissionError, match="^Unsafe checkpoint directory"):
            attempt()
    assert planted.read_bytes() == content and not marker.exists()


# Saves and loads in every mode that lends: outside restart mode by its own call, in restart mode
# at the hand-overs.
SAVING_JOB = """
    import torch
    from morvane.pytorch import PyTorchMorvane
    job = PyTorchMorvane(torch.nn.Linear(1, 1), device="cuda")
    job.load_checkpoint()
    if not job.state_dict.get("saved"):
        job.update_state_dict(saved=True)
        job.on_device_begin()
        job.save_checkpoint()
        job.on_device_end()
    job.finalize()
"""
MODES = {
    "lending": ([], {}, python(SAVING_JOB)),
    "restart": ([], RESTART, python(SAVING_JOB)),
    "without lending": (["--without-kiv"], {}, ["true"]),
}


def private_group():
    """The user's group of their own, which no other user is in."""
    group = grp.getgrgid(os.getgid())
    others = {user.pw_name for user in pwd.getpwall() if user.pw_uid != os.getuid()}
    sharing = set(group.gr_mem) & others
    sharing |= {user.pw_name for user in pwd.getpwall() if user.pw_gid == group.gr_gid} & others
    assert not sharing, f"the tests need a group of the user's own, and {group.gr_name} is shared"
    return group.gr_gid


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shared_with_another_user", [False, True])
def test_a_group_that_only_the_user_is_in_may_write_to_the_checkpoints(
    server, mode, shared_with_another_user
):
    # As an earlier version left it, where each user has a group of their own and the umask is 002.
    vantor = Path(os.environ["HOME"], ".vantor")
    vantor.mkdir(parents=True)
    vantor.chmod(0o775)
    group = pwd.getpwuid(OTHER_USER).pw_gid if shared_with_another_user else private_group()
    os.chown(vantor, -1, group)
    options, env, job = MODES[mode]

    result = run([DUNMOR, *options, "--", *job], env, status=None, umask=0o002)
    refused = shared_with_another_user and mode != "without lending"
    assert result.returncode == (1 if refused else 0), result.stderr
    danger = f"Unsafe checkpoint directory {vantor}/checkpoints/"
    assert (danger in result.stderr) == refused
    assert ("lets others write to it without the sticky bit" in result.stderr) == refused
    assert list(vantor.glob("checkpoints/*")) == []


def contents(directory):
    """What is in a directory, by what a write or a new entry would change. Reading changes the
    access time, which is left out."""
    statuses = {path: path.lstat() for path in directory.rglob("*")}
    return {
        path: (status.st_ino, status.st_mode, status.st_uid, status.st_size, status.st_mtime_ns)
        for path, status in statuses.items()
    }


def plant_a_symbolic_link(shared, secret):
    history = shared / "history"
    assert error_as_other_user(lambda: history.symlink_to(secret)) == 0
    return history


def create_it_first(shared, _):
    history = shared / "history"

    def create():
        os.close(os.open(history, os.O_CREAT | os.O_WRONLY, 0o666))
        history.chmod(0o666)

    assert error_as_other_user(create) == 0
    return history


def plant_a_hard_link(shared, secret):
    # As another user could where the kernel lets them link a file of someone else's. This one
    # does not, so the test makes the link in their place.
    history = shared / "history"
    history.hardlink_to(secret)
    return history


def offer_an_open_directory(shared, _):
    (shared / "open").mkdir(mode=0o777)
    (shared / "open").chmod(0o777)
    return shared / "open" / "logs" / "history"


@pytest.mark.parametrize(
    ("attack", "culprit", "danger"),
    [
        (plant_a_symbolic_link, "history", "is a symbolic link"),
        (create_it_first, "history", f"belongs to user {OTHER_USER}"),
        (plant_a_hard_link, "history", "has other hard links"),
        (offer_an_open_directory, "open", "lets others write to it without the sticky bit"),
    ],
)
def test_nothing_is_written_to_a_history_that_another_user_could_read_or_redirect(
    server, shared, tmp_path, attack, culprit, danger
):
    secret = tmp_path / "secret"
    secret.write_text("root's own\n")
    secret.chmod(0o600)
    history = attack(shared, secret)
    before = contents(shared)

    result = run([DUNMOR, "--history-path", history, "--", "true"], {"KIV_LOG_LEVEL": "WARNING"})
    (line,) = result.stderr.splitlines()
    assert line == f"Cannot write the job history {history}: {shared / culprit} {danger}"
    assert contents(shared) == before
    assert secret.read_text() == "root's own\n"
