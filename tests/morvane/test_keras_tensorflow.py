"""The TensorFlow allocator and the Keras classes, with the real TensorFlow."""

import functools
import json
import os
import stat
import subprocess
import sys
import uuid
from pathlib import Path

import keras
import keras_probe
import numpy
import pytest
import tensorflow as tf
from morvane.tensorflow import KivTFCallback, TensorflowMorvane, TFModel
from support import PATIENCE, ROOT, UNSAFE_DIRECTORIES, assigner, command, make_unsafe, run, started

DUNMOR = command("dunmor")
KERAS_JOB = [sys.executable, Path(__file__).with_name("keras_job.py")]
INPUTS = numpy.arange(8, dtype="float32").reshape(4, 2)

# Keras's own use of NumPy.
pytestmark = pytest.mark.filterwarnings("ignore:__array__ implementation:DeprecationWarning")


@pytest.fixture
def in_a_job(monkeypatch):
    monkeypatch.setenv("KIV_JOB_UUID", str(uuid.uuid4()))


def test_fit_resumes_across_hand_overs(machine, tmp_path):
    # The program's callbacks, a schedule among them, see each epoch once, as without lending.
    plain_log, lent_log = tmp_path / "plain.csv", tmp_path / "lent.csv"
    plain = run([DUNMOR, "--without-kiv", "--", *KERAS_JOB, plain_log], stdin=subprocess.DEVNULL)
    expected = plain.stdout.splitlines()[-1]

    with assigner("--gpus", 0) as server:
        rival = server.client()
        rival.AllocRequest()
        settings = {"KIV_SERVER": server.address, "KIV_USE_RESTART": "1"}
        with started([DUNMOR, "--", *KERAS_JOB, lent_log], settings, stdin=-1) as job:
            assert job.stdout.readline() == "0 cpu\n"
            rival.Release()
            output, errors = job.communicate(timeout=PATIENCE)
        gpu = machine.uuids[0]
        assert output.splitlines() == [f"1 {gpu}", f"2 {gpu}", expected], errors
        assert job.returncode == 0 and server.pool_is_free()
    assert lent_log.read_text() == plain_log.read_text()


STOPPING_JOB = """
import hashlib, os, sys
import keras, numpy
from morvane.tensorflow import TFModel

class Model(TFModel):
    def __init__(self):
        super().__init__()
        self.hidden, self.last = keras.layers.Dense(8), keras.layers.Dense(1)

    def call(self, values):
        return self.last(self.hidden(values))

class StopAfterTwo(keras.callbacks.Callback):
    def on_epoch_end(self, epoch, logs=None):
        self.model.stop_training = epoch == 1

keras.utils.set_random_seed(0)
inputs = numpy.random.rand(16, 4).astype("float32")
model = Model()
model.compile(keras.optimizers.Adam(0.1), "mse")
stop = {
    "early": keras.callbacks.EarlyStopping("loss", min_delta=10, restore_best_weights=True),
    "own": StopAfterTwo(),
}[sys.argv[1]]
files = os.path.join(sys.argv[2], "epoch{epoch}.weights.h5")
saved = keras.callbacks.ModelCheckpoint(files, save_weights_only=True)
log = keras.callbacks.LambdaCallback(on_epoch_end=lambda epoch, logs: print("epoch", epoch))
callbacks = [stop, saved, log]
model.fit(inputs, inputs[:, :1], 4, epochs=10, shuffle=False, verbose=0, callbacks=callbacks)
digest = hashlib.sha256(b"".join(v.numpy().tobytes() for v in model.variables)).hexdigest()
print("weights", digest, sorted(os.listdir(sys.argv[2])))
"""


@pytest.mark.parametrize("stop", ["early", "own"])
def test_a_training_that_a_callback_stopped_stays_stopped(server, tmp_path, stop):
    outputs = []
    for mode, settings in [("plain", {"KIV_WITHOUT_KIV": "1"}), ("lent", {"KIV_USE_RESTART": "1"})]:
        (tmp_path / mode).mkdir()
        job = [DUNMOR, "--", sys.executable, "-c", STOPPING_JOB, stop, tmp_path / mode]
        outputs.append(run(job, settings).stdout.splitlines())
    assert outputs[0][:2] == ["epoch 0", "epoch 1"] and outputs[1] == outputs[0]


# Two GPU phases that each give the GPU back. This TensorFlow cannot use the emulated GPUs, so the
# test books memory for the process of each phase, which NVML then measures.
PHASES = """
import os, sys
import keras
from morvane.tensorflow import TensorflowMorvane

job = TensorflowMorvane(keras.Sequential([keras.Input((2,)), keras.layers.Dense(1)]))
for epoch in range(job.start_epoch, 2):
    job.on_device_begin(device="cuda")
    print(os.getpid(), flush=True)
    sys.stdin.readline()
    job.update_state_dict(epoch_count=epoch)
    job.on_device_end()
job.finalize()
"""


def test_restart_mode_asks_with_the_memory_of_the_last_phase(machine, tmp_path):
    requests, program = tmp_path / "requests", tmp_path / "phases.py"
    program.write_text(PHASES)
    observed = [sys.executable, Path(__file__).with_name("observed_server.py"), requests]
    with assigner("--gpus", 0, program=observed) as server:
        settings = {"KIV_SERVER": server.address, "KIV_USE_RESTART": "1"}
        with started([DUNMOR, "--", sys.executable, program], settings, stdin=-1) as job:
            for used in (3 << 20, 5 << 20):
                machine.book(int(job.stdout.readline()), 0, memory=used)
                job.stdin.write("\n")
                job.stdin.flush()
            errors = job.communicate(timeout=PATIENCE)[1]
        assert job.returncode == 0, errors
        hints = [json.loads(line)["hint"] for line in requests.read_text().splitlines()]
    # Each phase asks once on the CPU and once more in the process restarted on its GPU.
    assert hints == [None, None, ["Measurement", 3 << 20], ["Measurement", 3 << 20]]


class Loop:
    """What each start of a program with a hand-written loop makes anew."""

    def __init__(self):
        self.model = keras.Sequential([keras.layers.Dense(3), keras.layers.Dense(1)])
        self.optimizer = keras.optimizers.Adam(0.1)
        self.offset = tf.Variable(0.0)
        self.job = TensorflowMorvane(self.model, self.optimizer, offset=self.offset)

    def step(self):
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((self.model(INPUTS) + self.offset) ** 2)
        variables = [*self.model.trainable_variables, self.offset]
        self.optimizer.apply(tape.gradient(loss, variables), variables)
        return float(loss)


def test_a_hand_written_loop_resumes(in_a_job):
    first = Loop()
    assert (first.job.start_epoch, first.job.start_batch, first.job.completed) == (0, 0, False)
    first.step()
    first.job.update_state_dict(epoch_count=4, batch_count=10, completed=True, other=1)
    for _ in range(3):
        first.job.save_checkpoint()
    # A run that hands over before its first step must pass everything on.
    Loop().job.save_checkpoint()

    resumed = Loop()
    job = resumed.job
    assert (job.start_epoch, job.start_batch, job.completed) == (5, 11, True)
    assert [resumed.step() for _ in range(3)] == [first.step() for _ in range(3)]
    assert len(list(Path(job.tmp_dir).glob("*.index"))) == 3


def test_the_private_keras_members_in_use_are_still_there():
    model = keras.Sequential([keras.Input((2,)), keras.layers.Dense(3), keras.layers.Dense(1)])
    model.compile(optimizer="adam", loss="mse")
    model.fit(INPUTS, INPUTS[:, :1], epochs=1, verbose=0)
    built = [model, *model.layers, model.optimizer]
    for owner, name in keras_probe.private_members():
        kind = functools.reduce(getattr, owner.split("."), tf.keras)
        instances = [each for each in built if isinstance(each, kind)]
        assert instances, f"the test builds no keras.{owner}"
        for instance in instances:
            assert hasattr(instance, name), (
                f"Keras {keras.__version__} has no keras.{owner}.{name}, which the TensorFlow "
                "allocator reads to restore Keras objects"
            )


def test_state_that_cannot_come_back_is_an_error(in_a_job):
    unknown, optimizer = tf.Variable(1.0), keras.optimizers.Adam()
    optimizer.build([unknown])
    TensorflowMorvane(None, optimizer).save_checkpoint()
    with pytest.raises(RuntimeError, match="Build it before"):
        TensorflowMorvane(None, keras.optimizers.Adam())


def test_dropping_a_variable_that_was_created_late_is_not_silent(in_a_job, caplog):
    used = tf.Module()
    job = TensorflowMorvane(used)
    job.save_checkpoint()
    used.weight = tf.Variable(5.0)
    job.save_checkpoint()
    job.save_checkpoint()
    assert "lacks variables" not in caplog.text
    TensorflowMorvane(tf.Module()).save_checkpoint()
    assert "lacks variables" in caplog.text


def test_checkpoints_are_private_whatever_the_umask(in_a_job):
    loop = Loop()
    loop.step()
    previous = os.umask(0)
    try:
        loop.job.save_checkpoint()
    finally:
        os.umask(previous)
    directory = Path(loop.job.tmp_dir)
    modes = {path.name: stat.S_IMODE(path.stat().st_mode) for path in directory.iterdir()}
    assert len(modes) > 1 and set(modes.values()) == {0o600}
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700


@pytest.mark.parametrize("kind", UNSAFE_DIRECTORIES)
def test_a_swapped_directory_is_refused(in_a_job, tmp_path, kind):
    earlier = Loop().job
    planted = make_unsafe(kind, Path(earlier.tmp_dir), tmp_path / "marker")
    for attempt in (earlier.save_checkpoint, Loop):
        with pytest.raises(PermissionError, match="^Unsafe checkpoint directory"):
            attempt()
    assert sorted(path.name for path in planted.parent.iterdir()) == ["checkpoint.bin"]


def test_what_is_refused(in_a_job):
    with pytest.raises(TypeError, match="epoch_count"):
        TensorflowMorvane(None, epoch_count=tf.Variable(0))
    with pytest.raises(NotImplementedError, match=r"load_checkpoint\(\) is not implemented"):
        TensorflowMorvane(None).load_checkpoint()
    with pytest.raises(
        TypeError, match="takes no initial_epoch: it starts from the epoch that the job"
    ):
        TFModel().fit(initial_epoch=1)


def test_the_callback_joins_those_of_the_program(in_a_job, monkeypatch):
    monkeypatch.setattr(keras.Model, "fit", lambda _, **options: seen.update(options) or "history")
    seen, mine = {}, ["mine"]
    assert TFModel().fit(callbacks=None) is None
    assert isinstance(seen["callbacks"], KivTFCallback)
    TFModel().fit(callbacks=mine)
    assert isinstance(mine[1], KivTFCallback) and seen["callbacks"][1:-1] == ["mine"]
    TFModel().fit(callbacks="single")
    assert seen["callbacks"][1:-1] == ["single"]


def test_the_programs_callbacks_see_epochs_within_the_device_phases(server, in_a_job):
    class Watch(keras.callbacks.Callback):
        def on_epoch_begin(self, epoch, logs=None):
            seen.append(("epoch begins", callbacks[-1].kiv.on_device))

        def on_epoch_end(self, epoch, logs=None):
            seen.append(("epoch ends", callbacks[-1].kiv.on_device))

        def on_train_end(self, logs=None):
            seen.append(("training ends", server.pool_is_free()))

    class Model(TFModel):
        def __init__(self):
            super().__init__()
            self.dense = keras.layers.Dense(1)

        def call(self, values):
            return self.dense(values)

    seen, callbacks = [], [Watch()]
    model = Model()
    model.compile("sgd", "mse")
    model.fit(INPUTS, INPUTS[:, :1], epochs=2, verbose=0, callbacks=callbacks)
    # Ours holds its GPU from before an epoch begins for them until after the training ends.
    assert seen == [("epoch begins", True), ("epoch ends", True)] * 2 + [("training ends", False)]
    assert server.pool_is_free()


def test_the_example(server):
    result = run([DUNMOR, "--", sys.executable, ROOT / "examples/train_keras.py"])
    assert "final loss" in result.stdout and server.pool_is_free()


def test_outside_restart_mode_fit_refuses_a_tensorflow_that_sees_gpus(
    server, in_a_job, monkeypatch
):
    # This TensorFlow sees no GPU, so one stands in for them.
    monkeypatch.setattr(tf.config, "list_physical_devices", lambda kind=None: ["GPU:0", "GPU:1"])
    with pytest.raises(RuntimeError, match="only in restart mode.*: set KIV_USE_RESTART=1"):
        TFModel().fit(INPUTS, INPUTS)
    assert server.pool_is_free()
