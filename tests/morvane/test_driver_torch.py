"""Unchanged programs in the automatic mode, under the launcher and with real signals."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import gpu_emulator
import pytest
from support import PATIENCE, ROOT, assigner, command, run, started, wait_until

DUNMOR = command("dunmor")
AUTOMATIC = {"KIV_ENABLE_AUTO": "1"}
JOB = Path(__file__).with_name("unchanged_job.py")
COMPILED_JOB = JOB.with_name("compiled_job.py")
DEVICE_JOB = JOB.with_name("device_job.py")
THREADED_JOB = JOB.with_name("threaded_job.py")


def result_of(output):
    return output.splitlines()[-1]


def operations(history):
    records = map(json.loads, history.read_text().splitlines() if history.exists() else [])
    return [record["operation"] for record in records if record["event"] == "end"]


@pytest.fixture(scope="module")
def expected(tmp_path_factory):
    """The job's result without lending."""
    machine = gpu_emulator.Machine(tmp_path_factory.mktemp("machine"))
    env = {**machine.env, "CUDA_VISIBLE_DEVICES": "0"}
    return result_of(run([sys.executable, JOB], env, stdin=subprocess.DEVNULL).stdout)


def hand_over_at_each_pause(job, machine, server, pool=(0, 1)):
    """Lets the job go on from each pause once it has given its GPU back, on another GPU of the
    server's pool if it has one. Returns the number of pauses and the job's output."""
    rivals, pauses, used = {}, 0, set()
    while (line := job.stdout.readline()).strip().isdigit():
        pid, pauses = int(line), pauses + 1
        (held,) = [gpu for gpu in (0, 1) if machine.memory_used(pid, gpu) > machine.context_memory]
        assert held not in rivals
        used.add(held)
        # Rivals get the free GPU at once, and the job's when it has been idle.
        while len(rivals) < len(pool):
            rival = server.client()
            granted = rival.AllocRequest().gpu_info_list[0].gpu_uuid
            rivals[machine.uuids.index(granted)] = rival
        # The process keeps a context on each GPU that it has used, and nothing else.
        kept = [machine.memory_used(pid, gpu) for gpu in (0, 1)]
        assert kept == [machine.context_memory if gpu in used else 0 for gpu in (0, 1)]
        rivals.pop(next((gpu for gpu in pool if gpu != held), held)).Release()
        print(file=job.stdin, flush=True)
    output, errors = job.communicate(timeout=PATIENCE)
    assert job.returncode == 0, errors
    assert "untracked" not in errors
    for rival in rivals.values():
        rival.Release()
    assert server.pool_is_free()
    return pauses, line + output


def test_each_grant_is_another_gpu_and_the_result_is_the_same(machine, server, expected):
    with started([DUNMOR, "--", sys.executable, JOB], AUTOMATIC, stdin=subprocess.PIPE) as job:
        pauses, output = hand_over_at_each_pause(job, machine, server)
    assert (pauses, result_of(output)) == (2, expected)


@pytest.mark.parametrize("pool", [(0, 1), (1,)])
def test_a_program_that_asks_torch_cuda_sees_one_gpu_the_one_held(machine, tmp_path, pool):
    """One device, whose generator and checkpoint go with the program from GPU to GPU."""
    folders = [tmp_path / "plain", tmp_path / "lent"]
    for folder in folders:
        folder.mkdir()
    plain = run([sys.executable, DEVICE_JOB, folders[0]], {"CUDA_VISIBLE_DEVICES": "0"})
    arguments = ["--gpus", ",".join(map(str, pool))]
    argv = [DUNMOR, "--", sys.executable, DEVICE_JOB, folders[1]]
    with (
        assigner(*arguments) as server,
        started(argv, {**AUTOMATIC, "KIV_SERVER": server.address}, stdin=subprocess.PIPE) as job,
    ):
        pauses, output = hand_over_at_each_pause(job, machine, server, pool)
    assert "(1, 0, 17179869184, True)" in result_of(plain.stdout)
    assert (pauses, result_of(output)) == (3, result_of(plain.stdout))


@pytest.mark.parametrize(
    "program",
    [
        *(
            [COMPILED_JOB, section]
            for section in ["autocast", "torchscript", "func", "function", "compile"]
        ),
        [THREADED_JOB],
    ],
    ids=["autocast", "torchscript", "func", "function", "compile", "threads"],
)
def test_code_that_no_torch_call_shows_computes_as_without_lending(machine, server, program):
    argv = [sys.executable, *program]
    plain = run(argv, {"CUDA_VISIBLE_DEVICES": "0"}, stdin=subprocess.DEVNULL).stdout
    with started([DUNMOR, "--", *argv], AUTOMATIC, stdin=subprocess.PIPE) as job:
        pauses, output = hand_over_at_each_pause(job, machine, server)
    assert (pauses, result_of(output)) == (len(plain.splitlines()) - 1, result_of(plain))


PRETRAINED_JOB = """
import hashlib, os, sys
import torch
from transformers import AutoModelForCausalLM

model = AutoModelForCausalLM.from_pretrained("distilbert/distilgpt2", device_map="cuda")
tokens = torch.tensor([[464, 3290, 318, 257]], device="cuda")
logits = []
for step in range(2):
    if step:
        print(os.getpid(), flush=True)
        sys.stdin.readline()
    with torch.no_grad():
        logits.append(model(tokens).logits)
digest = hashlib.sha256(repr([tensor.tolist() for tensor in logits]).encode()).hexdigest()
print("result", digest, {str(tensor.device) for tensor in logits})
"""


@pytest.fixture(scope="module")
def model_hub(tmp_path_factory):
    """Keeps the model's files for all the tests here, and loads no kernels from the hub."""
    return {"HF_HOME": str(tmp_path_factory.mktemp("hub")), "USE_HUB_KERNELS": "0"}


def test_a_pretrained_model_that_threads_put_on_the_gpu_is_lent(machine, model_hub, tmp_path):
    script = tmp_path / "generate.py"
    script.write_text(PRETRAINED_JOB)
    argv = [sys.executable, script]
    plain = run(argv, {**model_hub, "CUDA_VISIBLE_DEVICES": "0"}, stdin=subprocess.DEVNULL).stdout
    with (
        assigner("--gpus", 1) as server,
        started(
            [DUNMOR, "--", *argv],
            {**AUTOMATIC, **model_hub, "KIV_SERVER": server.address},
            stdin=subprocess.PIPE,
        ) as job,
    ):
        assert (line := job.stdout.readline()).strip().isdigit(), job.stderr.read()
        pid = int(line)
        # The job keeps its context on the GPU that it was granted, and nothing else, though the
        # loader asks GPU 0 of `torch.cuda` for its free memory.
        wait_until(lambda: machine.memory_used(pid, 1) == machine.context_memory)
        assert machine.memory_used(pid, 0) == 0
        output, errors = job.communicate("\n", timeout=PATIENCE)
    assert job.returncode == 0, errors
    assert result_of(output) == result_of(plain)


TRAINER_JOB = """
import contextlib, hashlib, os, sys
import torch
from transformers import AutoModelForCausalLM, Trainer, TrainingArguments

model = AutoModelForCausalLM.from_pretrained("distilbert/distilgpt2")
tokens = torch.tensor([464, 3290, 318, 257, 1263, 286, 262, 995] * 4)
samples = [{"input_ids": tokens[i : i + 8], "labels": tokens[i : i + 8]} for i in range(0, 24, 2)]
arguments = TrainingArguments(
    sys.argv[1], per_device_train_batch_size=4, max_steps=4, learning_rate=1e-3,
    report_to=[], save_strategy="no", logging_steps=1, disable_tqdm=True,
)
trainer = Trainer(model=model, args=arguments, train_dataset=samples)
with contextlib.redirect_stdout(sys.stderr):  # Its log of each step.
    trainer.train()
print(os.getpid(), flush=True)
sys.stdin.readline()
with contextlib.redirect_stdout(sys.stderr):
    loss = trainer.evaluate(samples)["eval_loss"]
losses = [entry["loss"] for entry in trainer.state.log_history if "loss" in entry]
weights = b"".join(p.detach().cpu().numpy().tobytes() for p in model.parameters())
digest = hashlib.sha256(weights).hexdigest()
print("result", type(trainer.model_wrapped).__name__, losses, loss, digest)
"""


@pytest.mark.parametrize("pool", [(0, 1), (1,)])
def test_a_trainer_on_a_machine_of_two_gpus_trains_on_the_one_held(
    machine, model_hub, tmp_path, pool
):
    script = tmp_path / "train.py"
    script.write_text(TRAINER_JOB)
    plain_env = {**model_hub, "CUDA_VISIBLE_DEVICES": "0"}
    plain = run([sys.executable, script, tmp_path / "plain"], plain_env, stdin=subprocess.DEVNULL)
    argv = [DUNMOR, "--", sys.executable, script, tmp_path / "lent"]
    with (
        assigner("--gpus", ",".join(map(str, pool))) as server,
        started(argv, {**AUTOMATIC, **model_hub, "KIV_SERVER": server.address}, stdin=-1) as job,
    ):
        pauses, output = hand_over_at_each_pause(job, machine, server, pool)
    assert result_of(plain.stdout).startswith("result GPT2LMHeadModel [")
    assert (pauses, result_of(output)) == (1, result_of(plain.stdout))


def test_a_storm_of_signals_changes_nothing(machine, expected, tmp_path):
    impatient, history = tmp_path / "impatient.py", tmp_path / "history"
    impatient.write_text(f"""
import os, runpy, signal
from morvane.sorvik import SorvikKiv
signal.signal(signal.SIGUSR1, SorvikKiv._signal_handler(1e-6))
print(os.getpid(), flush=True)
runpy.run_path({str(JOB)!r})
""")
    argv = [DUNMOR, "--history-path", history, "--", sys.executable, impatient]
    with (
        assigner("--gpus", 1) as server,
        started(argv, {**AUTOMATIC, "KIV_SERVER": server.address}, stdin=subprocess.DEVNULL) as job,
    ):
        pid = int(job.stdout.readline())
        # Up to the very end, so that the interpreter's shutdown gets its share.
        with pytest.raises(ProcessLookupError):
            while True:
                os.kill(pid, signal.SIGUSR1)
                time.sleep(0.001)
        assert job.wait(PATIENCE) == 0, job.stderr.read()
        assert result_of(job.stdout.read()) == expected
    assert operations(history).count("Morvane.on_device_end") > 10


def test_switched_off_the_history_shows_the_gpu_phases(machine, tmp_path):
    script, history = tmp_path / "phases.py", tmp_path / "history"
    script.write_text(f"""
import runpy
for pause in input, exit:
    runpy.run_path({str(ROOT / "examples/train_unchanged.py")!r})
    pause(3)
""")
    argv = [DUNMOR, "--without-kiv", "--history-path", history, "--", sys.executable, script]
    phase = ["NoopMorvane.on_device_begin", "NoopMorvane.on_device_end"]
    with started(argv, AUTOMATIC, stdin=subprocess.PIPE) as job:
        wait_until(lambda: phase[1] in operations(history) or job.poll() is not None)
        output, errors = job.communicate("\n", timeout=PATIENCE)
    assert job.returncode == 3 and output.count("on cuda:0") == 6, errors
    assert [name for name in operations(history) if name in phase][-4:] == phase * 2


@pytest.mark.parametrize(
    ("arguments", "error"),
    [(["folder/program.py"], "ValueError"), (["-m", "folder.program"], "KeyboardInterrupt")],
)
def test_a_program_runs_as_under_python(server, tmp_path, arguments, error):
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder/program.py").write_text(f"""
import atexit, sys, __main__
print(sys.argv, sys.path[0], __name__, __file__, __package__, sorted(globals()))
atexit.register(lambda: print(vars(sys.modules["__main__"]) is globals()))
raise {error}("the end")
""")
    argv = [sys.executable, *arguments, "-m", "x"]
    plain = run(argv, cwd=tmp_path, status=None)
    env = {**AUTOMATIC, "KIV_LOG_LEVEL": "CRITICAL"}
    lent = run([DUNMOR, "--", *argv], env, cwd=tmp_path, status=plain.returncode % 256)
    assert "the end" in plain.stderr
    assert (lent.stdout, lent.stderr) == (plain.stdout, plain.stderr)


def test_refusals(server):
    launched = [DUNMOR, "--", sys.executable]
    for argv, env, status, message in [
        ([*launched, "missing.py"], {}, 2, "missing.py': No such file"),
        (launched, {}, 1, "expected SCRIPT or -m MODULE"),
        ([*launched, "-u", JOB], {}, 1, "not '-u'"),
        ([*launched, JOB], {"KIV_USE_RESTART": "1"}, 1, "restart mode"),
        ([sys.executable, "-m", "morvane.sorvik_main", JOB], {}, 1, "status pipe"),
    ]:
        errors = run(argv, {**AUTOMATIC, **env}, status=status).stderr
        assert message in errors and "Traceback" not in errors
