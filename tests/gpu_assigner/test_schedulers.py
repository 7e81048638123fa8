"""The framework and the four policies, driven directly on a clock that the tests set."""

import random
import sys
from types import SimpleNamespace

import pytest
from gpu_assigner.config import Config
from gpu_assigner.pendrel import GPUDevice
from gpu_assigner.scheduler import GPUAllocateRequest, GPUReleaseRequest
from gpu_assigner.schedulers.backfill import BackfillScheduler
from gpu_assigner.schedulers.caldry import CaldryScheduler
from gpu_assigner.schedulers.ostrel import OstrelScheduler
from gpu_assigner.schedulers.simple import SimpleScheduler

MEMORY = 16
BACKFILLING = [BackfillScheduler, OstrelScheduler]
POLICIES = [SimpleScheduler, *BACKFILLING, CaldryScheduler]


class Gpu(GPUDevice):
    address = get_resident_memory_of_proc = None
    actual_free_memory = MEMORY
    measurements = 0

    def __init__(self, index, node):
        super().__init__("gpu", f"GPU-{index}", index, "bus", MEMORY)
        self.address = node

    def update_actual_free_memory(self):
        self.measurements += 1


class Pool:
    """Drives one policy. Each letter of `nodes` is a GPU on the node of that name."""

    def __init__(self, policy, nodes, order=None):
        self.gpus = [Gpu(index, node) for index, node in enumerate(nodes)]
        self.clock = SimpleNamespace(time=0)
        listed = [self.gpus[index] for index in order or range(len(nodes))]
        self.policy = policy(Config(), listed, self.clock)

    def queue(self, count=1, time=None, **fields):
        request = GPUAllocateRequest("job", count, execution_time=time, **fields)
        assert self.policy.handle_allocate_request(request) is True
        return request

    def ask(self, *arguments, **fields):
        request = self.queue(*arguments, **fields)
        self.policy.do_schedule()
        return request

    def share(self, peak):
        return self.ask(peak_memory_usage=peak, allow_sharing=True)

    def release(self, request):
        self.policy.handle_release_request(GPUReleaseRequest(request))
        self.policy.do_schedule()

    @property
    def waiting(self):
        return list(self.policy._requests)

    @property
    def free(self):
        return [gpu.index for gpu in self.policy._free_gpu_devices]


def held(request):
    return [gpu.index for gpu in request.allocated_gpu_devices]


def test_config_leaves_the_attribute_order_to_subclasses():
    config = Config()
    assert (vars(config), config.scheduler_type) == ({}, "simple")
    config._scheduler_type = "caldry"
    assert config.scheduler_type == "caldry"


@pytest.mark.parametrize(("peak", "free_while_held"), [(None, 0), (0, 0), (10, 6), (2, 12)])
def test_requests_keep_the_books(peak, free_while_held):
    pool = Pool(SimpleScheduler, "a")
    (gpu,) = pool.gpus
    gpu.allocate_resident_memory(4)
    resident = {gpu: 4}
    request = pool.ask(peak_memory_usage=peak, resident_memory=resident)
    assert (gpu.free_memory, gpu.job_count) == (free_while_held, 1)

    gpu.release_resident_memory(resident.pop(gpu))
    pool.release(request)
    pool.release(request)
    assert (gpu.free_memory, gpu.job_count, pool.free) == (MEMORY, 0, [0])


@pytest.mark.parametrize("policy", POLICIES)
def test_misuse(policy):
    for gpus in [(), None, type("Subclass", (list,), {})()]:
        with pytest.raises(TypeError, match="all_gpu_devices"):
            policy(Config(), gpus, None)
    pool = Pool(policy, "a")
    served, waiting = pool.ask(time=1), pool.ask(time=1)
    with pytest.raises(ValueError):
        pool.policy.cancel_allocate_request(served)
    assert pool.waiting == [waiting]


@pytest.mark.parametrize("policy", [SimpleScheduler, *BACKFILLING])
def test_the_head_blocks_the_queue(policy):
    pool = Pool(policy, "aaaa")
    first = pool.ask(2)
    big, small, nothing, huge, last = (pool.ask(count) for count in (3, 1, 0, 5, 1))
    assert len(pool.waiting) == 5

    pool.release(first)
    assert (len(held(big)), len(held(small)), nothing.last_gpu_allocated_time) == (3, 1, 0)
    pool.release(big)
    assert pool.waiting == [huge, last]
    pool.policy.cancel_allocate_request(huge)
    pool.policy.do_schedule()
    assert held(last)


def test_simple_hands_out_the_last_gpu_first():
    pool = Pool(SimpleScheduler, "aaaa")
    pair = pool.ask(2)
    assert held(pair) == [3, 2]
    pool.release(pair)
    assert pool.free == [0, 1, 3, 2]
    assert held(pool.ask()) == [2]


@pytest.mark.parametrize(
    ("count", "by_node", "expected"),
    [
        (2, None, [0, 1]),
        (3, {"b": 1, "a": 2}, [1, 0, 2]),
        (1, {"a": 2}, [0, 2]),
        (2, {"b": 2}, []),
        (3, {"a": 2}, []),
    ],
)
def test_backfill_takes_the_lowest_indexes_of_each_node(count, by_node, expected):
    pool = Pool(BackfillScheduler, "abaa", order=[2, 3, 0, 1])
    assert held(pool.ask(count, gpu_count_by_node=by_node)) == expected


@pytest.mark.parametrize(
    ("nodes", "order", "requests"),
    [
        # Served in queue order.
        ("aa", [0, 0, 1], [(1, None)] * 3),
        # Served by the backfill pass, while a head that does not fit waits.
        ("aaa", [0, 1, 1, 2], [(1, 10), (3, None), *[(1, 1)] * 3]),
    ],
)
def test_backfill_takes_every_copy_of_a_gpu_out_of_the_pool(nodes, order, requests):
    pool = Pool(BackfillScheduler, nodes, order)
    queued = [pool.queue(count, time) for count, time in requests]
    pool.policy.do_schedule()
    assert sorted(index for request in queued for index in held(request)) == list(range(len(nodes)))


@pytest.mark.parametrize("policy", BACKFILLING)
@pytest.mark.parametrize(
    ("holders", "free", "head", "start"),
    [
        ([10, 20], 2, 3, 10),
        ([30, None, None], 1, 4, 30),
        ([5, None], 1, 3, 5),
        ([50, None], 1, 2, 50),
        ([None], 1, 2, None),
        ([10, 20], 1, 4, None),
    ],
)
def test_a_candidate_must_end_before_the_head_starts(policy, holders, free, head, start):
    pool = Pool(policy, "a" * (len(holders) + free))
    for time in holders:
        pool.ask(time=time)
    pool.clock.time = 4
    longest = start - 4 if start else 0.5
    blocked = [pool.ask(head), pool.ask(time=longest + 0.5), pool.ask(time=0), pool.ask()]
    candidate = pool.ask(time=longest)
    assert pool.waiting == (blocked if start else [*blocked, candidate])


@pytest.mark.parametrize(
    ("policy", "field"),
    [
        (BackfillScheduler, "_gpu_device_times"),
        (OstrelScheduler, "_gpu_device_estimated_end_times"),
    ],
)
def test_candidates_go_by_gpu_time_and_get_no_end_time(policy, field):
    pool = Pool(policy, "a" * 9)
    pool.clock.time = 100
    timed, _ = pool.ask(time=30), pool.ask()
    head = pool.queue(8)
    served = []
    a, b, c = (
        pool.queue(count, time, on_complete=served.append)
        for count, time in [(2, 10), (1, 15), (4, 5)]
    )
    pool.policy.do_schedule()
    assert served == [b, a, c]
    assert (pool.waiting, pool.policy._backfill_requests) == ([head], [])

    end_times = getattr(pool.policy, field)
    assert list(end_times.values()) == [130, sys.maxsize, *[0] * 7]
    pool.release(timed)
    assert end_times[pool.gpus[0]] == 0


@pytest.mark.parametrize(
    ("peak", "own", "free", "fits"),
    [
        (10, [4, 0], 6, True),
        (10, [4, 0], 5, False),
        (10, [0, 4], 9, False),
        (None, [1, 3], 2, True),
        (None, [1, 3], 1, False),
        (None, [0, 0], 0, True),
    ],
)
def test_ostrel_needs_room_beyond_the_jobs_own_memory(peak, own, free, fits):
    pool = Pool(OstrelScheduler, "ab")
    pool.ask(gpu_count_by_node={"b": 1})
    pool.gpus[0].allocate_resident_memory(MEMORY - free)
    resident = dict(zip(pool.gpus, own, strict=True))
    assert bool(held(pool.ask(peak_memory_usage=peak, resident_memory=resident))) == fits


@pytest.mark.parametrize(
    ("resident", "count", "history", "expected"),
    [
        ([3, 1, 1], 1, [], [1]),
        ([12, 9, 10], 2, [], [1, 2]),
        ([9, 7, 9], 1, [[0]], [1]),
        ([9, 8, 8], 1, [[0]], [0]),
        ([0, 0, 0], 2, [[2], [0]], [2, 0]),
        ([0, 0, 0], 2, [[0], []], []),
        ([0, 0, 0], 2, [[0], [0]], []),
    ],
)
def test_ostrel_follows_history_and_resident_memory(resident, count, history, expected):
    pool = Pool(OstrelScheduler, "aaa")
    for gpu, amount in zip(pool.gpus, resident, strict=True):
        gpu.allocate_resident_memory(amount)
    request = pool.ask(count, history=[[pool.gpus[index] for index in used] for used in history])
    assert held(request) == expected
    assert pool.free == [index for index in range(3) if index not in expected]


@pytest.mark.parametrize(("nodes", "processes"), [("aabb", [0, 1, 2, 3]), ("abbb", [0, 3, 4, 5])])
def test_ostrel_numbers_processes_node_by_node(nodes, processes):
    pool = Pool(OstrelScheduler, nodes)
    history = [[] for _ in range(6)]
    for process, gpu in zip(processes, pool.gpus, strict=True):
        history[process].append(gpu)
    by_node = {node: nodes.count(node) for node in "ab"}
    assert held(pool.ask(4, gpu_count_by_node=by_node, history=history)) == [0, 1, 2, 3]


def test_ostrel_rotates_the_queue_of_an_idle_pool():
    pool = Pool(OstrelScheduler, "aa")
    too_big = [pool.ask(peak_memory_usage=MEMORY + 1) for _ in range(3)]
    assert pool.waiting == too_big
    assert held(pool.ask())
    behind = pool.ask()
    assert pool.waiting == [*too_big, behind]


@pytest.mark.parametrize(("second", "passes"), [([1], True), ([2], False), ([], False)])
def test_ostrel_plans_the_head_on_the_gpus_it_may_take(second, passes):
    pool = Pool(OstrelScheduler, "aaa")
    first = pool.ask()
    pool.ask(time=50)
    pool.ask()
    pool.release(first)
    pool.ask(2, history=[pool.gpus[:1], [pool.gpus[index] for index in second]])
    assert bool(held(pool.ask(time=50))) == passes


def test_caldry_refuses(caplog):
    pool = Pool(CaldryScheduler, "aa")
    requests = [GPUAllocateRequest("job", count) for count in (0, 2)]
    requests += [
        GPUAllocateRequest("job", allow_sharing=True, peak_memory_usage=peak) for peak in (None, 0)
    ]
    assert not any(map(pool.policy.handle_allocate_request, requests))
    assert not pool.waiting
    assert caplog.messages[:2] == [
        f"{request}: two or more GPU devices are currently not supported."
        for request in requests[:2]
    ]


def test_caldry_shares_by_room_and_load():
    pool = Pool(CaldryScheduler, "aaa")
    pool.gpus[1].actual_free_memory = 5
    alone = pool.ask(peak_memory_usage=1)
    sharers = [pool.share(peak) for peak in (6, 5, 4, 4, 6)]
    assert [held(request) for request in [alone, *sharers]] == [[0], [2], [1], [2], [1], [2]]
    assert [gpu.measurements for gpu in pool.gpus] == [1, 3, 2]

    # A job that wants a whole GPU waits for one, and holds up a sharer that would fit.
    exclusive, small = pool.ask(), pool.share(1)
    pool.release(sharers[1])
    assert pool.waiting == [exclusive, small]
    pool.release(sharers[3])
    assert (held(exclusive), pool.waiting) == ([1], [small])

    pool.release(exclusive)
    pool.release(small)
    pool.release(alone)
    assert (pool.free, pool.policy._sharing_gpu_devices) == ([1, 0], [pool.gpus[2]])


def random_request(rng, gpus):
    count = rng.choice([0, 1, 1, 1, 1, 1, 2, 3, len(gpus) + 1])
    peak = rng.choice([None, 3, 5, 9, MEMORY, MEMORY + 1])
    return GPUAllocateRequest(
        "job",
        count,
        gpu_count_by_node=rng.choice([None, None, {"a": count // 2, "b": count - count // 2}]),
        execution_time=rng.choice([None, 1, 5, 40]),
        peak_memory_usage=peak,
        allow_sharing=rng.random() < 0.7,
        history=rng.choice([None, [rng.sample(gpus, 3) for _ in range(count)]]),
    )


@pytest.mark.parametrize("policy", POLICIES)
def test_no_gpu_is_lost_or_held_twice(policy):
    rng = random.Random(1)
    pool = Pool(policy, "aaabb")
    waiting, holding, grants = [], [], 0
    for _ in range(5000):
        pool.clock.time += rng.random()
        action = rng.choice(["queue", "cancel", "release", "schedule"])
        if action == "queue":
            request = random_request(rng, pool.gpus)
            if pool.policy.handle_allocate_request(request):
                waiting.append(request)
        elif action == "cancel" and len(waiting) > 3:
            pool.policy.cancel_allocate_request(waiting.pop(rng.randrange(3)))
        elif action == "release" and holding:
            request = holding.pop(rng.randrange(len(holding)))
            pool.policy.handle_release_request(GPUReleaseRequest(request))
        elif action == "schedule":
            pool.policy.do_schedule()
            for request in [r for r in waiting if r.last_gpu_allocated_time is not None]:
                assert len(set(held(request))) == request.required_gpu_count
                waiting.remove(request)
                holding.append(request)
                grants += 1

        assert sorted(pool.waiting, key=id) == sorted(waiting, key=id)
        if policy in BACKFILLING:
            assert pool.policy._backfill_requests == [r for r in waiting if r.execution_time]
        for gpu in pool.gpus:
            users = [request for request in holding if gpu.index in held(request)]
            assert pool.free.count(gpu.index) == (0 if users else 1)
            assert gpu.job_count == len(users)
            assert gpu.free_memory == MEMORY - sum(r.peak_memory_usage or MEMORY for r in users)
            if len(users) > 1:
                assert policy is CaldryScheduler and gpu.free_memory >= 0
                assert all(request.allow_sharing for request in users)
    assert grants > 200
