"""A Keras model that trains on the CPU until a GPU is free, and then goes on there.

KIV_USE_RESTART=1 dunmor -- python train_keras.py
"""

import keras
import numpy
from morvane.tensorflow import TFModel


class Regressor(TFModel):
    def __init__(self):
        super().__init__()
        self.hidden = keras.layers.Dense(32, activation="relu")
        self.last = keras.layers.Dense(1)

    def call(self, inputs):
        return self.last(self.hidden(inputs))


inputs = numpy.random.default_rng(0).normal(size=(512, 8)).astype("float32")
targets = inputs.sum(axis=1, keepdims=True)

model = Regressor()
model.compile(optimizer=keras.optimizers.Adam(0.01), loss="mse")
model.fit(inputs, targets, epochs=3, verbose=2)
print(f"final loss {model.evaluate(inputs, targets, verbose=0):.4f}")
