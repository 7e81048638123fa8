"""An assessment of an unchanged PyTorch program, through all the real commands."""

import json
import os
import re
import sys
from pathlib import Path

import pytest
from support import command, run
from vantor_tools.simulator.varnith import create_time_config, read_file

# Two GPU phases, with a pause that ends the first. It notes its own times, since a busy
# machine stretches them.
PROGRAM = """
import json, os, sys, time
import torch

def released():
    with open(os.environ["KIV_HISTORY_PATH"]) as history:
        return any(
            (r["operation"].endswith("on_device_end"), r["event"]) == (True, "end")
            for r in map(json.loads, history)
        )

def compute(seconds):
    start = time.time()
    x = torch.ones(4, device=torch.device("cuda"))
    while time.time() < start + seconds:
        x = x + 1
        time.sleep(0.05)
    return start, time.time()

time.sleep(1)
first = compute(1)
# The pause lasts until the launcher's idle check has ended the first phase.
while not released():
    time.sleep(0.05)
second = compute(1)
with open(sys.argv[2], "w") as notes:
    json.dump([first, second], notes)
"""


def test_assessment_measures_and_simulates_the_program(machine, tmp_path):
    (tmp_path / "train.py").write_text(PROGRAM)
    notes = tmp_path / "times.json"
    output = run(
        [command("run_vantor_assessment"), 3, 2, 4, "train.py", "--", "--notes", notes],
        {"PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"},
        cwd=tmp_path,
    ).stdout

    assert "\nTolsar:\n num_job: 3\nnum_epoch: 2\nnum_simulation: 4\n" in output
    assert output.endswith("finish run_vantor_assessment\n")
    assert 0 < float(re.search(r"gpu_util_rate: mean: (\S+),", output)[1]) < 1

    (table,) = tmp_path.glob("log/*/job_history_sim.csv")
    frame = read_file(str(table))
    counts = frame[frame.metric == "call_num"].set_index("function").value
    assert (counts["gpu_learning_predict"], counts["prepostproc"]) == (2, 1)

    (first_start, first_end), (second_start, second_end) = json.loads(notes.read_text())
    times = create_time_config(frame).time_param
    assert times.preproc_mean >= 1
    # The first phase includes the two idle seconds that end it.
    assert 0 < times.post_and_pre_mean < second_start - first_end - 1.5
    on_device = 2 * (times.on_device_begin_mean + times.main_mean) + times.on_device_end_mean
    assert on_device + times.post_and_pre_mean == pytest.approx(second_end - first_start, abs=2)
