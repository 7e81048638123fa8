"""Trains a model with late-built and easily missed state, and prints a digest of all of it.

After each epoch it prints where that ran, and waits for a line of input.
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
callback = keras.callbacks.LambdaCallback(on_epoch_end=report)
model.fit(inputs, inputs[:, :1], 4, epochs=3, shuffle=False, verbose=0, callbacks=callback)

variables = [*model.variables, *model.optimizer.variables]
print(len(variables), hashlib.sha256(b"".join(v.numpy().tobytes() for v in variables)).hexdigest())
