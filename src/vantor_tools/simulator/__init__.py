"""Simulates jobs that share a GPU, and summarises the results."""
