"""Runs an unchanged PyTorch program in the automatic mode. `dunmor` starts it."""
