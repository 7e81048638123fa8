"""Trains a model with late-built and easily missed state, a schedule of its learning rate and a
log of its epochs, and prints the final learning rate and a digest of all the state.

After each epoch it prints where that ran, and waits for a line of input. The log is appended to
the file that the first argument names.
"""

import hashlib
import os
import sys

import keras
import numpy
from morvane.tensorflow import TFModel


class Model(TFModel):
    def __init__(self):
        super().__init__()
        layers = keras.layers
        self.steps = [layers.Dense(8), layers.BatchNormalization(), layers.Dropout(0.5)]
        self.last = layers.Dense(1)

    def call(self, values, training=False):
        for step in self.steps:
            values = step(values, training=training)
        return self.last(values)


def report(epoch, logs):
    print(epoch, os.environ.get("CUDA_VISIBLE_DEVICES"))
    sys.stdin.readline()


keras.utils.set_random_seed(0)
inputs = numpy.random.rand(16, 4).astype("float32")
model = Model()
model.compile(keras.optimizers.Adam(0.1), "mse", metrics=["mae"])
callbacks = [
    keras.callbacks.LearningRateScheduler(lambda epoch, rate: rate * 0.5),
    keras.callbacks.CSVLogger(sys.argv[1], append=True),
    keras.callbacks.LambdaCallback(on_epoch_end=report),
]
model.fit(inputs, inputs[:, :1], 4, epochs=3, shuffle=False, verbose=0, callbacks=callbacks)

variables = [*model.variables, *model.optimizer.variables]
digest = hashlib.sha256(b"".join(v.numpy().tobytes() for v in variables)).hexdigest()
print(float(model.optimizer.learning_rate), len(variables), digest)
