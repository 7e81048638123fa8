"""The cost of calling a function that is declared through the interop layer."""

import interop_probe
from measure import medians, report, seconds


def three(a, b, c):
    pass


def sampler(function):
    return lambda: seconds(lambda: function(1, 2, 3), repeat=100_000)


compiled, plain = medians(sampler(interop_probe.three), sampler(three))
report("call of a compiled function", compiled, "a Python function", plain)
