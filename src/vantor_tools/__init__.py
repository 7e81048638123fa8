"""Tools that simulate what lending GPUs would gain for a program."""
