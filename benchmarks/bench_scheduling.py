"""How the policies' cost grows with the queue."""

from types import SimpleNamespace

from gpu_assigner.config import Config
from gpu_assigner.pendrel import GPUDevice
from gpu_assigner.scheduler import GPUAllocateRequest, GPUReleaseRequest
from gpu_assigner.schedulers.backfill import BackfillScheduler
from gpu_assigner.schedulers.ostrel import OstrelScheduler
from gpu_assigner.schedulers.simple import SimpleScheduler
from measure import medians, report, seconds


class Gpu(GPUDevice):
    actual_free_memory = address = get_resident_memory_of_proc = update_actual_free_memory = None


def make(policy, gpu_count):
    gpus = [Gpu("gpu", f"GPU-{index}", index, "bus", 1 << 34) for index in range(gpu_count)]
    return policy(Config(), gpus, SimpleNamespace(time=1))


def request_cost(waiting):
    """One request's way through the simple policy: queued, served and released."""
    policy = make(SimpleScheduler, 1)
    served = []

    def queue():
        policy.handle_allocate_request(GPUAllocateRequest("job", on_complete=served.append))

    def cycle():
        queue()
        policy.do_schedule()
        policy.handle_release_request(GPUReleaseRequest(served.pop()))

    for _ in range(waiting):
        queue()
    return lambda: seconds(cycle, repeat=2000)


def pass_cost(kind, waiting):
    """One pass on 256 GPUs. Half are held, the head needs all, and every other candidate is short
    enough to be backfilled."""

    def sample():
        policy = make(kind, 256)
        for time in range(1000, 1128):
            policy.handle_allocate_request(GPUAllocateRequest("job", execution_time=time))
        policy.do_schedule()
        policy.handle_allocate_request(GPUAllocateRequest("head", 256))
        for number in range(1, waiting):
            time = 10 + number % 97 if number % 2 else 5000
            policy.handle_allocate_request(GPUAllocateRequest("job", execution_time=time))
        cost = seconds(policy.do_schedule)
        assert len(policy._requests) == waiting - min(128, waiting // 2)
        return cost

    return sample


long, short = medians(request_cost(100_000), request_cost(1000))
report("simple policy, per request with 100,000 waiting", long, "with 1,000", short, target=1.5)

for name, kind in [("backfill", BackfillScheduler), ("ostrel", OstrelScheduler)]:
    long, short = medians(pass_cost(kind, 1000), pass_cost(kind, 100), rounds=5)
    report(f"{name} pass with 1,000 waiting on 256 GPUs", long, "with 100", short)
