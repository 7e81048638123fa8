"""The simulation engine, and the command that runs it."""

import itertools
import json
import random
import re
import signal
import statistics
import sys
from collections import deque

import pytest
from gpu_assigner.scheduler import RealTimeClock, Scheduler, SchedulerClock
from gpu_assigner.schedulers.simple import SimpleScheduler
from support import PATIENCE, command, run, started
from vantor_tools.simulator.simulator import DummyGPUDevice, Simulator
from vantor_tools.simulator.varnith import Varnith

from vantor_tools.simulator import qistra


@pytest.fixture
def simulate(capsys):
    """Runs one simulation with the given options, and returns its events."""

    def simulate(options, gpus=1, policy=SimpleScheduler):
        settings = Varnith()
        settings.parse(settings.parser.parse_args(options.split()))
        devices = [DummyGPUDevice("dummy", f'GPU-"{n}"', n, 1000) for n in range(gpus)]
        random.seed(0)
        Simulator(settings, policy(settings, devices, RealTimeClock())).qistra()
        assert all(gpu.is_free and gpu.job_count == 0 for gpu in devices)
        return [json.loads(line) for line in capsys.readouterr().out.splitlines()]

    return simulate


def of_state(events, state):
    return [event for event in events if event["state"] == state]


def schedule(events, state):
    return [(event["current_time"], event["job"]) for event in of_state(events, state)]


@pytest.mark.parametrize(
    ("options", "gpus", "grants", "ends"),
    [
        # By default a job starts up for 1, holds the GPU for 6, pauses for 2 and finalizes for 1.
        ("", 1, [(1, 0)], [(8, 0)]),
        ("--nepoch 3", 1, [(1, 0), (9, 0), (17, 0)], [(24, 0)]),
        ("--njob 2 --nepoch 2", 1, [(1, 0), (7, 1), (13, 0), (19, 1)], [(20, 0), (26, 1)]),
        (
            "--njob 2 --nepoch 2 --post-and-pre-mean 10",
            1,
            [(1, 0), (7, 1), (17, 0), (23, 1)],
            [(24, 0), (30, 1)],
        ),
        ("--njob 3", 2, [(1, 0), (1, 1), (7, 2)], [(8, 0), (8, 1), (14, 2)]),
        ("--main-mean -5 --job-start-time-range 100 100", 1, [(101, 0)], [(103, 0)]),
        ("--main-stddev nan", 1, [(1, 0)], [(8, 0)]),
    ],
)
def test_schedules_worked_out_by_hand(simulate, options, gpus, grants, ends):
    events = simulate(options, gpus)
    assert schedule(events, "MAIN_PROCESSING") == grants
    assert schedule(events, "END") == ends


def test_every_phase_counts_in_its_place(simulate):
    phases = "before-init init preproc on-device-begin main on-device-end post-and-pre postproc"
    phases = [*phases.split(), "finalize", "after-finalize"]
    options = " ".join(f"--{phase}-mean {2**n}" for n, phase in enumerate(phases))
    epoch = {
        "job": 0,
        "state": "MAIN_PROCESSING",
        "gpu_device": [{"uuid": 'GPU-"0"'}],
        "main_processing_time": 16,
        "overhead_time": 8 + 32,
    }
    assert simulate(f"--nepoch 2 {options}") == [
        {"current_time": 0, "job": 0, "state": "START"},
        {"current_time": 7, **epoch},
        {"current_time": 7 + 56 + 64, **epoch},
        {"current_time": 1023 + 56, "job": 0, "state": "END"},
    ]


def test_random_times_follow_their_distributions_and_never_share_a_gpu(simulate):
    options = (
        "--njob 200 --nepoch 20 --job-start-time-range 50 5000 --main-mean 10 --main-stddev 2 "
        "--on-device-begin-mean 0 --on-device-begin-stddev 1 --post-and-pre-stddev 30"
    )
    events = simulate(options, gpus=2)
    times = [event["current_time"] for event in events]
    assert times == sorted(times)

    epochs = of_state(events, "MAIN_PROCESSING")
    assert sorted(epoch["job"] for epoch in epochs) == sorted(list(range(200)) * 20)
    for uuid in ('GPU-"0"', 'GPU-"1"'):
        turns = [epoch for epoch in epochs if epoch["gpu_device"] == [{"uuid": uuid}]]
        assert len(turns) > 1000
        for turn, following in itertools.pairwise(turns):
            held_until = turn["current_time"] + turn["main_processing_time"] + turn["overhead_time"]
            assert held_until <= following["current_time"]

    main = [epoch["main_processing_time"] for epoch in epochs]
    assert (statistics.mean(main), statistics.stdev(main)) == pytest.approx((10, 2), abs=0.2)
    assert min(epoch["overhead_time"] for epoch in epochs) == 0
    starts = [time for time, _ in schedule(events, "START")]
    assert 50 <= min(starts) < 500 and 4500 < max(starts) <= 5000
    assert simulate(options, gpus=2) == events


def test_the_scheduler_decides_the_order(simulate):
    class NewestFirst(SimpleScheduler):
        def handle_allocate_request(self, request):
            self._requests.appendleft(request)
            return True

    class Refusing(SimpleScheduler):
        def handle_allocate_request(self, request):
            return False

    class Lending(SimpleScheduler):
        def do_schedule(self):
            stranger = DummyGPUDevice("stranger", "GPU-stranger", 7, 1000)
            while self._requests:
                self._requests.popleft().complete([stranger], self._clock.time)

    events = simulate("--njob 3", policy=NewestFirst)
    assert schedule(events, "MAIN_PROCESSING") == [(1, 0), (7, 2), (13, 1)]
    with pytest.raises(RuntimeError, match="refused"):
        simulate("", policy=Refusing)
    with pytest.raises(RuntimeError, match="granted GPU-stranger, which is not among"):
        simulate("", policy=Lending)


class FirstComeFirstServed(Scheduler):
    """The simple policy's rules, in Python."""

    def __init__(self, config, all_gpu_devices, clock):
        super().__init__(config, all_gpu_devices, clock)
        self._free_gpu_devices = deque(self.all_gpu_devices)
        self._requests = deque()

    def handle_allocate_request(self, request):
        self._requests.append(request)
        return True

    def cancel_allocate_request(self, request):
        self._requests.remove(request)

    def handle_release_request(self, request):
        self._free_gpu_devices.extend(request.allocated_gpu_devices)
        request.complete(self._clock.time)

    def do_schedule(self):
        while self._requests and self._requests[0].required_gpu_count <= len(
            self._free_gpu_devices
        ):
            request = self._requests.popleft()
            granted = [self._free_gpu_devices.pop() for _ in range(request.required_gpu_count)]
            request.complete(granted, self._clock.time)


@pytest.mark.parametrize(
    ("options", "gpus"),
    [
        ("--njob 40 --nepoch 30 --main-stddev 2 --post-and-pre-stddev 3", 1),
        (
            "--njob 60 --nepoch 20 --job-start-time-range 0 50 --main-stddev 4 "
            "--on-device-end-mean 1 --on-device-end-stddev 1 --init-stddev 2",
            3,
        ),
        ("--njob 5 --nepoch 40 --main-mean 0 --post-and-pre-mean 0", 2),
        ("--njob 30 --nepoch 10 --main-stddev 3", 9),
    ],
)
def test_the_simple_policy_gives_the_log_of_its_rules_written_in_python(simulate, options, gpus):
    assert simulate(options, gpus) == simulate(options, gpus, policy=FirstComeFirstServed)


class UnreadableClock(SchedulerClock):
    @property
    def time(self):
        raise AssertionError("a simulation read the real time")


class TimeRecording(SimpleScheduler):
    """Notes the clock's time at every grant and every release."""

    def __init__(self, *arguments):
        super().__init__(*arguments)
        self.grants, self.releases = [], []

    def do_schedule(self):
        waiting = len(self._requests)
        super().do_schedule()
        self.grants += [self._clock.time] * (waiting - len(self._requests))

    def handle_release_request(self, request):
        self.releases.append(self._clock.time)
        super().handle_release_request(request)


def test_the_policy_runs_on_virtual_time_and_gets_its_own_clock_back(capsys):
    settings = Varnith()
    settings.parse(settings.parser.parse_args(["--njob=4", "--nepoch=3", "--main-stddev=1"]))
    clock = UnreadableClock()
    policy = TimeRecording(settings, [DummyGPUDevice("dummy", "GPU-0", 0, 1000)], clock)
    Simulator(settings, policy).qistra()
    epochs = of_state(
        [json.loads(line) for line in capsys.readouterr().out.splitlines()], "MAIN_PROCESSING"
    )

    assert policy.grants == [epoch["current_time"] for epoch in epochs]
    held_until = [
        e["current_time"] + e["main_processing_time"] + e["overhead_time"] for e in epochs
    ]
    assert policy.releases == pytest.approx(held_until)
    assert policy._clock is clock

    policy.handle_allocate_request = lambda request: False
    with pytest.raises(RuntimeError, match="refused"):
        Simulator(settings, policy).qistra()
    assert policy._clock is clock


def test_a_uuid_beyond_ascii_reads_back_from_the_log(capsys):
    settings = Varnith()
    settings.parse(settings.parser.parse_args(["--nepoch=2"]))
    uuid = "GPU-\u00fc\u20ac\U0001f600\udcff"
    policy = SimpleScheduler(settings, [DummyGPUDevice("dummy", uuid, 0, 1000)], RealTimeClock())
    Simulator(settings, policy).qistra()
    log = capsys.readouterr().out
    assert log.isascii()
    epochs = of_state([json.loads(line) for line in log.splitlines()], "MAIN_PROCESSING")
    assert [epoch["gpu_device"] for epoch in epochs] == [[{"uuid": uuid}]] * 2


def test_jobs_that_are_never_served_are_an_error_and_the_log_so_far_stays(simulate, capsys):
    with pytest.raises(RuntimeError, match="never served 2"):
        simulate("--njob 2", gpus=0)
    assert capsys.readouterr().out.count("START") == 2


@pytest.mark.parametrize("options", ["--njob 0", "--njob -1", "--nepoch 0", "--nepoch -1"])
def test_no_jobs_or_no_epochs_simulate_nothing(simulate, options):
    assert simulate(options) == []


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ("--main-mean nan", "main_mean .* nan"),
        ("--init-mean inf", "init_mean .* inf"),
        ("--postproc-stddev -1", "postproc_stddev .* -1.0"),
        ("--job-start-time-range 2 1", r"job_start_time_range .* \(2.0, 1.0\)"),
        ("--csvfile missing.csv", "No such file .*missing.csv"),
    ],
)
def test_bad_input_ends_the_command_with_one_line(monkeypatch, options, message):
    monkeypatch.setattr(sys, "argv", ["vantor_simulator", *options.split()])
    with pytest.raises(SystemExit, match=f"^vantor_simulator: .*{message}.*$"):
        qistra.main()


def test_log_in_a_file_is_in_order(tmp_path):
    with open(tmp_path / "log", "w") as log:
        run([command("vantor_simulator"), "--nepoch", "500", "-s", "3"], stdout=log)
    config, *lines = (tmp_path / "log").read_text().splitlines()

    assert config.startswith("config:{") and "'_njob': 1, '_nepoch': 500" in config
    one_run = ["START", *["MAIN_PROCESSING"] * 500, "END"]
    assert [json.loads(line)["state"] if line[0] == "{" else line for line in lines] == [
        entry for number in range(3) for entry in [f"simulation # {number}", *one_run]
    ]
    assert len(set(re.findall(r'"GPU-[0-9a-f-]{36}"', "".join(lines)))) == 1


# Takes SIGINT as a terminal would give it, though the test runner may ignore it. Reset here rather
# than between fork and exec, where Python code can deadlock in a process with other threads.
WITH_DEFAULT_SIGINT = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_ctrl_c_stops_a_long_simulation():
    argv = [
        sys.executable,
        "-c",
        WITH_DEFAULT_SIGINT,
        command("vantor_simulator"),
        "--nepoch",
        10**15,
    ]
    with started(argv) as process:
        assert any("MAIN_PROCESSING" in line for line in process.stdout)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=PATIENCE)
    assert process.returncode == -signal.SIGINT
