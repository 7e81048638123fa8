"""What the benchmarks share. Every figure is a ratio against a baseline from the same run."""

import statistics
import time


def seconds(action, repeat=1):
    """The mean time of one call, over `repeat` calls in a row."""
    start = time.perf_counter()
    for _ in range(repeat):
        action()
    return (time.perf_counter() - start) / repeat


def medians(*samplers, rounds=21):
    """The median of each sampler's results. They take turns, so a busy spell hits all alike."""
    samples = [[sampler() for sampler in samplers] for _ in range(rounds)]
    return [statistics.median(column) for column in zip(*samples, strict=True)]


def duration(value):
    for unit, size in [("s", 1), ("ms", 1e-3), ("us", 1e-6)]:
        if value >= size:
            return f"{value / size:.3g} {unit}"
    return f"{value / 1e-9:.3g} ns"


def report(what, measured, baseline_name, baseline, target=None):
    """Prints one result. `target` is the highest ratio that counts as met."""
    ratio = measured / baseline
    line = f"{what}: {duration(measured)} = {ratio:.2f}x {baseline_name} ({duration(baseline)})"
    if target is not None:
        line += f"; target {target}x {'met' if ratio <= target else 'MISSED'}"
    print(line, flush=True)
