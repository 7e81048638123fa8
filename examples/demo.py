"""`make demo`: three training jobs on one GPU, at once and then one after another."""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

JOBS = 3
TRAIN = [Path(__file__).with_name("train.py"), "--cpu-seconds", "0.8", "--gpu-seconds", "0.4"]
SECONDS_PER_COLUMN = 0.1


def run_together(histories, settings):
    """Starts one job for each history file, and returns the seconds until all have ended."""
    start = time.monotonic()
    launchers = [
        subprocess.Popen(
            ["dunmor", "--history-path", history, "--", sys.executable, *TRAIN],
            env={**os.environ, **settings},
            stdout=subprocess.DEVNULL,
        )
        for history in histories
    ]
    try:
        if any(launcher.wait() for launcher in launchers):
            sys.exit("a job failed")
    finally:
        for launcher in launchers:
            launcher.terminate()
            launcher.wait()
    return time.monotonic() - start


def marks_of(history):
    """The times at which a job began to wait for the GPU, to hold it, and to do without."""
    marks = {
        ("Morvane.on_device_begin", "begin"): "-",
        ("Morvane.on_device_begin", "end"): "#",
        ("Morvane.on_device_end", "begin"): ".",
        ("Morvane.__init__", "end"): ".",
        ("Morvane.finalize", "end"): " ",
    }
    records = map(json.loads, history.read_text().splitlines())
    return [
        (r["time"], marks[key]) for r in records if (key := (r["operation"], r["event"])) in marks
    ]


def draw(histories):
    jobs = [marks_of(history) for history in histories]
    start, end = min(job[0][0] for job in jobs), max(job[-1][0] for job in jobs)
    columns = [
        start + i * SECONDS_PER_COLUMN for i in range(int((end - start) / SECONDS_PER_COLUMN))
    ]
    print(
        f"# holds the GPU   - waits for it   . works without it   ({SECONDS_PER_COLUMN} s each)\n"
    )
    for number, marks in enumerate(jobs, 1):
        row = (next((m for at, m in reversed(marks) if at <= now), " ") for now in columns)
        print(f"job {number}  {''.join(row).rstrip()}")


def demonstrate(address, folder):
    settings = {"KIV_SERVER": address, "KIV_LOG_LEVEL": "ERROR", "KIV_CHECKPOINTS_TOPDIR": folder}
    histories = [Path(folder, f"job-{number}") for number in range(JOBS)]
    together = run_together(histories, settings)
    draw(histories)
    print(f"\nsharing the GPU:    {together:5.1f} s")
    in_turn = sum(run_together([history], settings) for history in histories)
    print(f"one after another:  {in_turn:5.1f} s  ({in_turn / together:.1f} times as long)")


serve = ["gpu_assigner_server", "--port", "0", "--gpus", "0"]
with subprocess.Popen(serve, stdout=subprocess.PIPE, text=True) as server:
    try:
        greeting = server.stdout.readline() or sys.exit("the server did not start")
        with tempfile.TemporaryDirectory() as folder:
            demonstrate(greeting.split()[-1], folder)
    finally:
        server.terminate()
