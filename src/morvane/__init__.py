"""The allocator that a job uses to borrow GPUs, and the launcher that runs the job."""
