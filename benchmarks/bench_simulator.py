"""The simulation engine against a SimPy model, and how it and the analyser scale."""

import contextlib
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import simpy
from gpu_assigner.scheduler import RealTimeClock
from gpu_assigner.schedulers.simple import SimpleScheduler
from measure import medians, report, seconds
from vantor_tools.simulator.simulator import DummyGPUDevice, Simulator
from vantor_tools.simulator.varnith import Varnith

UUID = "GPU-00000000-0000-4000-8000-000000000000"
RANDOM_TIMES = ["--main-stddev=1", "--on-device-begin-stddev=0.1", "--post-and-pre-stddev=0.5"]


def settings_for(jobs, epochs):
    settings = Varnith()
    settings.parse(
        settings.parser.parse_args([f"--njob={jobs}", f"--nepoch={epochs}", *RANDOM_TIMES])
    )
    return settings


def engine(settings):
    gpu = DummyGPUDevice("dummy", UUID, 0, 1 << 37)
    Simulator(settings, SimpleScheduler(settings, [gpu], RealTimeClock())).qistra()


def simpy_model(settings):
    env = simpy.Environment()
    gpu = simpy.Resource(env)
    write = sys.stdout.write
    main_time = settings.main_processing_time
    begin_time = settings.on_device_begin_processing_time
    end_time = settings.on_device_end_processing_time
    between_time = settings.post_and_pre_processing_time

    def draw(time):
        mean, stddev = time
        return max(0.0, random.gauss(mean, stddev) if stddev else mean)

    def job(number):
        yield env.timeout(random.uniform(*settings.job_start_time_range))
        write(f'{{"current_time": {env.now}, "job": {number}, "state": "START"}}\n')
        yield env.timeout(
            draw(settings.before_initial_processing_time)
            + draw(settings.initial_processing_time)
            + draw(settings.pre_processing_time)
        )
        for epoch in range(settings.nepoch):
            if epoch:
                yield env.timeout(draw(between_time))
            with gpu.request() as request:
                yield request
                main, overhead = draw(main_time), draw(begin_time) + draw(end_time)
                write(
                    f'{{"current_time": {env.now}, "job": {number}, "state": "MAIN_PROCESSING", '
                    f'"gpu_device": [{{"uuid": "{UUID}"}}], '
                    f'"main_processing_time": {main}, "overhead_time": {overhead}}}\n'
                )
                yield env.timeout(main + overhead)
        yield env.timeout(
            draw(settings.post_processing_time)
            + draw(settings.finalize_processing_time)
            + draw(settings.after_finalize_processing_time)
        )
        write(f'{{"current_time": {env.now}, "job": {number}, "state": "END"}}\n')

    for number in range(settings.njob):
        env.process(job(number))
    env.run()


def per_epoch(model, jobs, epochs):
    settings = settings_for(jobs, epochs)

    def sample():
        with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
            return seconds(lambda: model(settings)) / (jobs * epochs)

    return sample


def peak_memory(command, *arguments, stdout=subprocess.DEVNULL):
    """In KiB, as the process itself saw it: `ru_maxrss` would start from this process's size."""
    code = (
        f"import sys; from vantor_tools.simulator.{command} import main; main();"
        "print(open('/proc/self/status').read().split('VmHWM:')[1].split()[0], file=sys.stderr)"
    )
    argv = [sys.executable, "-c", code, *arguments]
    return int(subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, check=True).stderr)


def peaks(epochs):
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory, "simulation.log")
        with log.open("w") as file:
            simulator = peak_memory("qistra", "--njob=100", f"--nepoch={epochs}", stdout=file)
        return simulator, peak_memory("tolsar", log)


few, baseline, many = medians(
    per_epoch(engine, 100, 1000),
    per_epoch(simpy_model, 100, 1000),
    per_epoch(engine, 10_000, 10),
    rounds=7,
)
report("simulated epoch, 100 jobs", few, "a SimPy model", baseline, target=0.2)
report("simulated epoch, 10,000 jobs", many, "100 jobs", few, target=2)

for name, small, large in zip(["engine", "analyser"], peaks(100), peaks(10_000), strict=True):
    print(
        f"peak memory of the {name}, 1,000,000 events: {large / 1024:.0f} MiB"
        f" = {large / small:.2f}x 10,000 events ({small / 1024:.0f} MiB)"
    )
