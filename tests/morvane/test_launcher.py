"""The launcher with the real server, pipe and signals, and a minimal allocator as the job."""

import contextlib
import os
import signal
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from gpu_assigner.client import GenericJobEnvironment, TorchrunEnvironment
from support import PATIENCE, assigner, closed_port, command, python, run, started, wait_until

DUNMOR = command("dunmor")
SCRIPTED_JOB = [sys.executable, Path(__file__).with_name("scripted_job.py")]
RESTART = {"KIV_USE_RESTART": "1"}
# Seconds from SIGTERM to SIGKILL, for what the job still runs.
GRACE = 10


class Job:
    def __init__(self, launcher):
        self.launcher = launcher

    def send(self, line):
        print(line, file=self.launcher.stdin, flush=True)

    def answer(self):
        return self.launcher.stdout.readline().strip()

    def do(self, line):
        self.send(line)
        return self.answer()

    def finish(self):
        """Returns the launcher's status and log."""
        _, log = self.launcher.communicate(timeout=PATIENCE)
        return self.launcher.returncode, log


@contextlib.contextmanager
def launched(env=None, program=SCRIPTED_JOB):
    with started([DUNMOR, "--", *program], env, stdin=-1) as launcher:
        job = Job(launcher)
        assert job.answer() == "started cpu job_start 0"
        yield job


@pytest.fixture
def one_gpu(machine, monkeypatch):
    with assigner("--gpus", 0) as server:
        monkeypatch.setenv("KIV_SERVER", server.address)
        server.gpu = machine.uuids[0]
        yield server


@pytest.fixture(autouse=True)
def top(tmp_path, monkeypatch):
    """The checkpoints' top directory. What others keep there must survive every test."""
    top = tmp_path / "checkpoints"
    (top / "another-job").mkdir(parents=True)
    (top / "notes.txt").touch()
    monkeypatch.setenv("KIV_CHECKPOINTS_TOPDIR", str(top))
    yield top
    assert (top / "another-job").exists() and (top / "notes.txt").exists()


def job_directories(top):
    return [path for path in top.iterdir() if path.name not in ("another-job", "notes.txt")]


def state(pid):
    return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]


def has_ended(pid):
    try:
        return state(pid) == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def test_the_road_of_a_job_in_restart_mode(one_gpu, top):
    gpu = one_gpu.gpu
    with launched(RESTART) as job:
        assert one_gpu.pool_is_free()
        assert job.do("begin('cuda')") == f"started {gpu} job_start 1"
        assert job.do("begin('cuda')") == gpu
        assert job.do("end(ReleasePolicy.NO_RELEASE)") == gpu
        assert not one_gpu.pool_is_free()
        assert job.do("begin()") == gpu
        assert job.do("end()") == "started cpu job_start 2"
        assert one_gpu.pool_is_free()
        assert job.do("begin()") == f"started {gpu} job_start 3"
        assert job.do("job.finalize()") == "started cpu job_exit 4"
        assert one_gpu.pool_is_free()
        assert [path.stat().st_mode & 0o777 for path in job_directories(top)] == [0o700]
        status, log = job.finish()
    assert status == 0
    assert log.splitlines() == [
        *[f"Will use gpu_uuid: {gpu}", "`dunmor` will release the current device."] * 2,
        "Your program has exited successfully.",
        "`dunmor` will release the current device before it exits.",
    ]
    assert job_directories(top) == []


def test_two_jobs_take_turns_or_fall_back_to_the_cpu(one_gpu, machine):
    with launched() as first, launched() as second:
        assert first.do("os.environ['CUDA_VISIBLE_DEVICES']") == ",".join(machine.uuids)
        assert first.do("begin('cuda')") == one_gpu.gpu
        assert second.do("begin('any')") == second.do("end()") == "cpu"
        second.send("begin('cuda')")
        first.do("end()")
        assert second.answer() == one_gpu.gpu
        assert first.do("begin('any')") == "cpu"
        second.do("end(ReleasePolicy.NO_RELEASE)")
        assert not one_gpu.pool_is_free()
        second.do("job.finalize()")
        assert one_gpu.pool_is_free()


TAKE_GPU = """
    import os, time, gpu_assigner, morvane.env as env
    client = gpu_assigner.new_client(env.get_inherited_job_id(), *env.get_config_server_addr_port())
    client.AllocRequest(), os.makedirs(env.get_config_checkpoints_topdir())
    pipe = env.get_inherited_pipeno()
"""


@pytest.mark.parametrize(
    ("ending", "status", "last_line", "kept"),
    [
        ("exit(3)", 3, "before it exits.", 0),
        ("os.kill(os.getpid(), 9)", 247, "before it exits.", 0),
        ("os.write(pipe, b'job_start')", 0, "before it exits.", 0),
        ("os.write(pipe, b'\\xff'); time.sleep(999)", 1, "invalid start byte", 1),
    ],
)
def test_every_ending_gives_the_gpu_back(one_gpu, top, ending, status, last_line, kept):
    result = run([DUNMOR, "--", *python(f"{TAKE_GPU}    {ending}")], status=status)
    assert result.stderr.splitlines()[-1].endswith(last_line)
    assert ("exited with error" in result.stderr) == (status in (3, 247))
    assert one_gpu.pool_is_free()
    assert len(job_directories(top)) == kept


@pytest.mark.parametrize(
    ("arguments", "env", "status", "message"),
    [
        ([], {}, 2, "dunmor: error:"),
        (["true", "--epochs"], {}, 2, "unrecognized arguments"),
        (["--", "torchrun", "--nnodes", "1:4"], {}, 2, "torchrun: error:"),
        (["--without-kiv", "true"], RESTART, 1, "cannot be specified with restart mode\n"),
        (["--", "nothing", "x"], {}, 1, "Error: Failed to execute nothing x.\nNo such file"),
        (["--", "torchrun", "--nnodes", "2", "x"], {}, 1, "refused by the GPU assigner"),
    ],
)
def test_failures_before_the_first_run(server, arguments, env, status, message):
    assert message in run([DUNMOR, *arguments], env, status).stderr


def test_an_unreachable_server_matters_only_with_lending_on():
    with closed_port() as port:
        env = {"KIV_SERVER": f"127.0.0.1:{port}", "CUDA_VISIBLE_DEVICES": "7"}
        (line,) = run([DUNMOR, "true"], env, status=1).stderr.splitlines()
        assert f"127.0.0.1:{port}" in line
        result = run([DUNMOR, "--without-kiv", "printenv", "CUDA_VISIBLE_DEVICES"], env)
        assert result.stdout == "7\n"


def test_clean_up_goes_on_when_the_server_is_gone(one_gpu, top):
    with launched() as job:
        job.do("begin()")
        one_gpu.process.kill()
        status, log = job.finish()
    assert status == 1
    *_, successful, releasing, gone = log.splitlines()
    assert (successful, releasing) == (
        "Your program has exited successfully.",
        "`dunmor` will release the current device before it exits.",
    )
    assert gone.startswith(f"Release: no answer from the GPU assigner at {one_gpu.address} (")
    assert "Traceback" not in log
    assert job_directories(top) == []


@pytest.mark.parametrize(
    ("env", "line"),
    [
        ({"KIV_USE_RESTART": "yes"}, "KIV_USE_RESTART must be 0 or 1, not 'yes'"),
        ({"KIV_SERVER": "nohost"}, "KIV_SERVER must be HOST:PORT, not 'nohost'"),
        (
            {"KIV_SERVER": "127.0.0.1:99999"},
            "KIV_SERVER names port 99999, which is out of range: it must be 1 to 65535",
        ),
    ],
)
def test_a_malformed_setting_is_one_line_that_names_it(tmp_path, env, line):
    result = run([DUNMOR, "--", "touch", tmp_path / "ran"], env, status=1)
    assert result.stderr.splitlines() == [line]
    assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize("through_shell", [False, True])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_launcher_frees_the_gpu_only_after_the_job_ends(
    one_gpu, top, number, through_shell
):
    shell = ["sh", "-c", '"$@"; true', "sh"] if through_shell else []
    with launched(program=[*shell, *SCRIPTED_JOB]) as job:
        job.do("begin()")
        job.do("linger_on_sigterm()")
        job.launcher.send_signal(number)
        assert job.answer() == "lingering"
        assert not one_gpu.pool_is_free()
        status, log = job.finish()
    assert status == 128 + number
    assert log.startswith(f"Received {number.name}.\nKill the user program (pid=")
    assert one_gpu.pool_is_free()
    assert job_directories(top) == []


@pytest.mark.parametrize(
    ("ignores_sigterm", "stopped", "through_shell"),
    [(True, False, False), (True, True, False), (False, True, False), (True, False, True)],
)
def test_a_job_that_does_not_stop_is_killed_after_a_grace_period(
    one_gpu, ignores_sigterm, stopped, through_shell
):
    shell = ["sh", "-c", '"$@"; true', "sh"] if through_shell else []
    with launched(program=[*shell, *SCRIPTED_JOB]) as job, ThreadPoolExecutor(1) as background:
        pid = int(job.do("os.getpid()"))
        job.do("begin('cuda')")
        if ignores_sigterm:
            job.do("signal.signal(signal.SIGTERM, signal.SIG_IGN)")
        if stopped:
            os.kill(pid, signal.SIGSTOP)
            wait_until(lambda: state(pid) == "T")
        rival = background.submit(one_gpu.client().AllocRequest)
        interrupted = time.monotonic()
        job.launcher.send_signal(signal.SIGINT)
        assert job.launcher.wait(PATIENCE) == 130
        took = time.monotonic() - interrupted
        assert rival.result(PATIENCE).assigned
        assert has_ended(pid)
    # Continued, a stopped job that takes SIGTERM ends at once.
    assert (took >= GRACE) == ignores_sigterm
    assert took < GRACE * 1.5


@pytest.mark.parametrize("second", [signal.SIGINT, signal.SIGTERM])
def test_a_second_stop_signal_kills_at_once(one_gpu, second):
    with launched() as job:
        pid = int(job.do("os.getpid()"))
        job.do("signal.signal(signal.SIGTERM, signal.SIG_IGN)")
        job.launcher.send_signal(signal.SIGINT)
        assert job.launcher.stderr.readline() == "Received SIGINT.\n"
        assert job.launcher.stderr.readline().startswith("Kill the user program")
        hurried = time.monotonic()
        job.launcher.send_signal(second)
        assert job.launcher.wait(PATIENCE) == 130
        assert time.monotonic() - hurried < GRACE / 2
        assert f"Received {second.name}." in job.launcher.stderr.read()
        assert has_ended(pid)


def test_a_signal_during_the_wait_for_the_child_still_stops_it(one_gpu):
    with launched() as job:
        pid = int(job.do("os.getpid()"))
        job.do("os.write(job.pipeno, job.client.AllocRequest().gpu_info_list[0].gpu_uuid.encode())")
        # The last thing that the launcher does before it waits.
        assert job.launcher.stderr.readline().startswith("Will use gpu_uuid")
        job.launcher.terminate()
        assert job.launcher.wait(PATIENCE) == 143
        assert not Path(f"/proc/{pid}").exists()


@pytest.mark.parametrize("through_shell", [False, True])
def test_a_killed_job_is_not_kept_alive_by_a_worker_that_holds_the_pipe(one_gpu, through_shell):
    shell = ["sh", "-c", '"$@"; exit $?', "sh"] if through_shell else []
    program = python(f"{TAKE_GPU}    os.kill(os.getpid(), 9) if os.fork() else time.sleep(999)")
    run([DUNMOR, "--", *shell, *program], status=137 if through_shell else 247)
    assert one_gpu.pool_is_free()


def test_a_signal_that_another_thread_takes_still_stops_the_job(one_gpu):
    with launched() as job:
        threads = {int(name) for name in os.listdir(f"/proc/{job.launcher.pid}/task")}
        # The kernel prefers the thread that is named. It also picks one of gRPC's by itself, for
        # instance when a suspended launcher is continued.
        os.kill(min(threads - {job.launcher.pid}), signal.SIGTERM)
        assert job.launcher.wait(PATIENCE) == 143


def test_a_signal_while_the_child_starts_is_held(one_gpu):
    launcher = python("""
        import os, signal, sys, morvane.dunmor as dunmor
        def start(*args, real=dunmor.Popen, **kwargs):
            os.kill(os.getpid(), signal.SIGTERM)
            return real(*args, **kwargs)
        dunmor.Popen, sys.argv = start, ["dunmor", "sleep", "999"]
        dunmor.main()
    """)
    assert "Kill the user program" in run(launcher, status=143).stderr


@pytest.mark.parametrize("holding", [False, True])
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
@pytest.mark.parametrize("victim", ["job", "launcher"])
def test_the_next_job_gets_the_gpu_of_a_killed_one(one_gpu, victim, number, holding):
    other = one_gpu.client()
    with launched() as job:
        pid = int(job.do("os.getpid()"))
        job.do("signal.signal(signal.SIGINT, signal.default_int_handler)")
        if holding:
            job.do("begin('cuda')")
        else:
            other.AllocRequest()
            assert job.do("print('asking') or begin('cuda')") == "asking"
        os.kill(pid if victim == "job" else job.launcher.pid, number)
        job.launcher.wait(PATIENCE)
        other.Release()

        if (victim, number) == ("launcher", signal.SIGKILL):
            # The orphan goes on, and keeps or gets the GPU.
            assert (job.do("None") if holding else job.answer()) == one_gpu.gpu
            assert not one_gpu.pool_is_free()
            job.launcher.stdin.close()
        assert other.AllocRequest().assigned
        wait_until(lambda: has_ended(pid), timeout=1)


@pytest.mark.parametrize("options", [[], ["--without-kiv"]])
def test_only_the_no_op_mode_loads_the_no_op_client(server, options):
    launcher = python(f"""
        import sys, morvane.dunmor as dunmor
        sys.argv = ["dunmor", *{options}, "true"]
        try:
            dunmor.main()
        except SystemExit:
            print("morvane.noop" in sys.modules)
        from morvane.dunmor import NoopClient
        from morvane.noop import NoopClass
        assert NoopClient is NoopClass and not hasattr(dunmor, "NoopClass")
    """)
    assert run(launcher).stdout == f"{bool(options)}\n"


@pytest.mark.parametrize(
    ("before", "collecting"),
    [
        ("gc.enable()", True),
        ("gc.disable()", False),
        ("sys.modules['morvane.history'] = None", True),
        ("kept = [[] for _ in range(1000)]; gc.freeze()", True),
    ],
)
def test_loading_the_launcher_leaves_the_collector_as_it_was(before, collecting):
    # Garbage from before the import is still collected, and what was frozen stays frozen.
    program = python(f"""
        import contextlib, gc, sys, weakref
        {before}
        frozen = gc.get_freeze_count()
        class Node: pass
        cycle = Node(); cycle.itself = cycle; alive = weakref.ref(cycle); del cycle
        with contextlib.suppress(ImportError):
            import morvane.dunmor
        gc.collect()
        print(gc.isenabled(), (gc.get_freeze_count() > 0) == (frozen > 0), alive() is None)
    """)
    assert run(program).stdout == f"{collecting} True True\n"


def test_automatic_mode_starts_the_driver_and_signals_it(server, tmp_path):
    interpreter = tmp_path / "interpreter"
    interpreter.write_text(f"""#!{sys.executable} -S
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
os.write(int(os.environ["KIV_STATUS_PIPE"].split(":")[0]), b"job_start")
signal.sigwait([signal.SIGUSR1])
print(*sys.argv[1:])
sys.exit(5)
""")
    interpreter.chmod(0o755)
    result = run([DUNMOR, "--", interpreter, "train.py", "-x"], {"KIV_ENABLE_AUTO": "1"}, status=5)
    assert result.stdout == "-m morvane.sorvik_main train.py -x\n"


@pytest.mark.parametrize(
    ("words", "expected"),
    [
        ("torchrun --nnodes 2 --nproc-per-node 4 x.py", TorchrunEnvironment(8, 2, "none,", 2)),
        (
            "torchrun --standalone --nproc_per_node=2 --rdzv-id 7 --rdzv_endpoint host x.py",
            TorchrunEnvironment(2, 1, "7,host", 1),
        ),
        ("/usr/bin/torchrun --nnodes 2", GenericJobEnvironment()),
    ],
)
def test_the_job_environment(words, expected, monkeypatch):
    from morvane import dunmor

    monkeypatch.setattr(dunmor, "set_distributed_backend", str)
    monkeypatch.setattr(sys, "argv", ["dunmor", "--", *words.split()])
    assert dunmor._parse_cmdline() == (words.split(), expected)
