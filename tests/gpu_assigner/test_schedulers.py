"""The framework and the four policies, driven directly on a clock that the tests set.

The tests see a policy as its driver does: which requests it serves, in which order and with which
GPUs, and what the GPUs' books say.
"""

import random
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
    """Drives one policy. Each letter of `nodes` is a GPU on the node of that name.

    `served` lists the requests in the order the policy completed them, and `waiting` those queued
    and neither served nor cancelled yet, oldest first.
    """

    def __init__(self, policy, nodes, order=None):
        self.gpus = [Gpu(index, node) for index, node in enumerate(nodes)]
        self.clock = SimpleNamespace(time=0)
        listed = [self.gpus[index] for index in order or range(len(nodes))]
        self.policy = policy(Config(), listed, self.clock)
        self.served, self.waiting = [], []

    def request(self, count=1, time=None, **fields):
        return GPUAllocateRequest(
            "job", count, execution_time=time, on_complete=self._complete, **fields
        )

    def _complete(self, request):
        # Only a waiting request may be served, so once, and never after it was cancelled.
        assert request in self.waiting
        self.waiting.remove(request)
        self.served.append(request)

    def queue(self, count=1, time=None, **fields):
        request = self.request(count, time, **fields)
        assert self.policy.handle_allocate_request(request) is True
        self.waiting.append(request)
        return request

    def ask(self, *arguments, **fields):
        request = self.queue(*arguments, **fields)
        self.policy.do_schedule()
        return request

    def share(self, peak):
        return self.ask(peak_memory_usage=peak, allow_sharing=True)

    def cancel(self, request):
        self.policy.cancel_allocate_request(request)
        self.waiting.remove(request)

    def release(self, request):
        self.policy.handle_release_request(GPUReleaseRequest(request))
        self.policy.do_schedule()

    def withdraw(self):
        """Cancels the requests still waiting, which fails for one that the policy has lost."""
        withdrawn = list(self.waiting)
        for request in withdrawn:
            self.cancel(request)
        return withdrawn

    def take_free(self):
        """With nothing else waiting, the GPUs that requests for one GPU each get, in turn."""
        self.withdraw()
        taken = []
        # One request more than there are GPUs, to show a GPU that is granted twice.
        for _ in range(len(self.gpus) + 1):
            probe = self.ask()
            if not held(probe):
                self.cancel(probe)
                break
            taken += held(probe)
        return taken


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
    assert (gpu.free_memory, gpu.job_count) == (MEMORY, 0)
    # The second release gives back nothing, so the GPU is not in the pool twice.
    assert pool.take_free() == [0]


@pytest.mark.parametrize("policy", POLICIES)
def test_a_release_is_timed_when_the_policy_completes_it(policy):
    pool = Pool(policy, "a")
    release = GPUReleaseRequest(pool.ask())
    assert release.released_time is None
    pool.clock.time = 7
    pool.policy.handle_release_request(release)
    assert release.released_time == 7


@pytest.mark.parametrize("policy", POLICIES)
def test_what_a_program_puts_in_place_of_the_books_runs(policy, monkeypatch):
    calls = []

    class LoggedRelease(GPUReleaseRequest):
        def complete(self, time):
            calls.append(("release completed", time))
            super().complete(time)

    class CountedGpu(Gpu):
        def release(self, peak, resident):
            calls.append(("gpu released", self.index))
            super().release(peak, resident)

    def complete(request, gpus, time):
        calls.append(("request completed", held(request)))
        own_complete(request, gpus, time)

    def allocate(peak, resident):
        calls.append(("gpu allocated", first.index))
        GPUDevice.allocate(first, peak, resident)

    own_complete = GPUAllocateRequest.complete
    monkeypatch.setattr(GPUAllocateRequest, "complete", complete)
    pool = Pool(policy, "a")
    (first,) = pool.gpus
    first.__class__ = CountedGpu
    first.allocate = allocate
    request = pool.ask()
    pool.clock.time = 3
    pool.policy.handle_release_request(LoggedRelease(request))
    assert calls == [
        ("request completed", []),
        ("gpu allocated", 0),
        ("release completed", 3),
        ("gpu released", 0),
    ]
    assert (first.job_count, first.free_memory, pool.served) == (0, MEMORY, [request])


def test_a_request_completes_with_a_list_alone():
    class Placing(CaldryScheduler):
        def try_allocate_gpu_device(self, request):
            return tuple(super().try_allocate_gpu_device(request))

    pool = Pool(SimpleScheduler, "a")
    pool.release(pool.ask())
    pool = Pool(Placing, "a")
    with pytest.raises(TypeError, match="gpu_devices"):
        pool.ask()
    (gpu,) = pool.gpus
    assert gpu.job_count == 0


@pytest.mark.parametrize("policy", POLICIES)
def test_misuse(policy):
    for gpus in [(), None, type("Subclass", (list,), {})()]:
        with pytest.raises(TypeError, match="all_gpu_devices"):
            policy(Config(), gpus, None)
    pool = Pool(policy, "a")
    served, waiting = pool.ask(time=1), pool.ask(time=1)
    with pytest.raises(ValueError):
        pool.policy.cancel_allocate_request(served)
    pool.release(served)
    assert pool.served == [served, waiting]


def test_a_missing_field_is_named_as_python_names_it():
    class Forwarding(SimpleScheduler):
        def __getattr__(self, name):
            raise AttributeError(f"nothing to forward {name} to")

    policy = Forwarding(Config(), [Gpu(0, "a")], SimpleNamespace(time=0))
    del policy._requests
    with pytest.raises(AttributeError) as missing:
        policy.do_schedule()
    assert missing.value.name == "_requests" and missing.value.obj is policy


@pytest.mark.parametrize("policy", [SimpleScheduler, *BACKFILLING])
def test_the_head_blocks_the_queue(policy):
    pool = Pool(policy, "aaaa")
    first = pool.ask(2)
    big, small, nothing, huge, last = (pool.ask(count) for count in (3, 1, 0, 5, 1))
    assert pool.served == [first]

    pool.release(first)
    assert pool.served == [first, big, small, nothing]
    assert (len(held(big)), len(held(small)), nothing.last_gpu_allocated_time) == (3, 1, 0)
    pool.release(big)
    # `huge`, which can never be served, holds up `last`.
    assert pool.served == [first, big, small, nothing]
    pool.cancel(huge)
    pool.policy.do_schedule()
    assert pool.served[-1] is last and held(last)


def test_simple_hands_out_the_last_gpu_first():
    pool = Pool(SimpleScheduler, "aaaa")
    pair = pool.ask(2)
    assert held(pair) == [3, 2]
    pool.release(pair)
    # Released GPUs go on top of those that stayed free, the last one released topmost.
    assert pool.take_free() == [2, 3, 1, 0]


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
    assert pool.withdraw() == (blocked if start else [*blocked, candidate])


@pytest.mark.parametrize("policy", BACKFILLING)
def test_candidates_go_by_gpu_time_and_get_no_end_time(policy):
    pool = Pool(policy, "a" * 11)
    pool.clock.time = 100
    timed, open_ended = pool.ask(time=30), pool.ask()
    # It can start when `timed` ends, since `open_ended` may never end.
    head = pool.queue(len(pool.gpus) - 1)
    candidates = [pool.queue(count, time) for count, time in [(2, 10), (1, 15), (4, 5), (1, 30)]]
    late = pool.queue(time=timed.execution_time + 1)
    a, b, c, on_time = candidates
    pool.policy.do_schedule()
    assert pool.served == [timed, open_ended, b, a, c, on_time]

    # The candidates served are no candidates any more, though they would end in time again.
    pool.release(b)
    assert pool.waiting == [head, late]
    # Neither `timed`, given back, nor the GPUs of backfilled requests count as busy any more.
    pool.release(timed)
    short = pool.ask(time=1)
    assert pool.withdraw() == [head, late, short]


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
    # A failed placement takes no GPU. Later requests get the rest by resident memory, the earlier
    # GPU first among equals.
    rest = [index for index in range(3) if index not in expected]
    assert pool.take_free() == sorted(rest, key=resident.__getitem__)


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
    crowded = MEMORY // 2
    for gpu in pool.gpus:
        gpu.allocate_resident_memory(crowded)
    too_big = [pool.ask(peak_memory_usage=crowded + 1) for _ in range(3)]
    assert not pool.served
    first = pool.ask()
    assert pool.served == [first]
    # A GPU is busy now, so a release may let the head fit, and no one passes it.
    behind = pool.ask()
    assert pool.served == [first]

    # Once they fit, they are served in the order in which they came.
    for gpu in pool.gpus:
        gpu.release_resident_memory(crowded)
    pool.policy.do_schedule()
    for request in [first, *too_big]:
        pool.release(request)
    assert pool.served == [first, *too_big, behind]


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
    requests = [pool.request(count) for count in (0, 2)]
    requests += [pool.request(allow_sharing=True, peak_memory_usage=peak) for peak in (None, 0)]
    assert not any(map(pool.policy.handle_allocate_request, requests))
    assert caplog.messages[:2] == [
        f"{request}: two or more GPU devices are currently not supported."
        for request in requests[:2]
    ]
    # Had one been queued, it would be served first, or hold up the queue.
    probe = pool.ask()
    assert pool.served == [probe]


def test_caldry_shares_by_room_and_load():
    pool = Pool(CaldryScheduler, "aaa")
    pool.gpus[1].actual_free_memory = 5
    alone = pool.ask(peak_memory_usage=1)
    sharers = [pool.share(peak) for peak in (6, 5, 4, 4, 6)]
    assert [held(request) for request in [alone, *sharers]] == [[0], [2], [1], [2], [1], [2]]
    assert [gpu.measurements for gpu in pool.gpus] == [1, 3, 2]

    # A job that wants a whole GPU waits for one, and holds up a sharer that would fit.
    exclusive, small = pool.ask(peak_memory_usage=1), pool.share(1)
    pool.release(sharers[1])
    assert pool.waiting == [exclusive, small]
    # The GPU leaves the shared ones with its last sharer, so `small` may not join `exclusive`.
    pool.release(sharers[3])
    assert (held(exclusive), pool.waiting) == ([1], [small])

    pool.release(exclusive)
    pool.release(small)
    pool.release(alone)
    # Freed GPUs queue up behind one another; the GPU that still has sharers is not free.
    assert pool.take_free() == [1, 0]
    pool.release(sharers[0])
    assert held(pool.share(sharers[0].peak_memory_usage)) == [2]


def random_request(rng, pool):
    gpus = pool.gpus
    count = rng.choice([0, 1, 1, 1, 1, 1, 2, 3, len(gpus) + 1])
    peak = rng.choice([None, 3, 5, 9, MEMORY, MEMORY + 1])
    return pool.request(
        count,
        gpu_count_by_node=rng.choice([None, None, {"a": count // 2, "b": count - count // 2}]),
        time=rng.choice([None, 1, 5, 40]),
        peak_memory_usage=peak,
        allow_sharing=rng.random() < 0.7,
        history=rng.choice([None, [rng.sample(gpus, 3) for _ in range(count)]]),
    )


def every_gpu_comes_back(pool, holding):
    """Cancels and releases everything, and then grants every GPU once."""
    pool.withdraw()
    while holding:
        pool.release(holding.pop())
    assert sorted(pool.take_free()) == [gpu.index for gpu in pool.gpus]
    for probe in pool.served[-len(pool.gpus) :]:
        pool.release(probe)


@pytest.mark.parametrize("policy", POLICIES)
def test_no_gpu_is_lost_or_held_twice(policy):
    rng = random.Random(1)
    pool = Pool(policy, "aaabb")
    holding, seen, grants = [], 0, 0
    for step in range(5000):
        pool.clock.time += rng.random()
        action = rng.choice(["queue", "cancel", "release", "schedule"])
        if action == "queue":
            request = random_request(rng, pool)
            if pool.policy.handle_allocate_request(request):
                pool.waiting.append(request)
        elif action == "cancel" and len(pool.waiting) > 3:
            pool.cancel(pool.waiting[rng.randrange(3)])
        elif action == "release" and holding:
            request = holding.pop(rng.randrange(len(holding)))
            pool.policy.handle_release_request(GPUReleaseRequest(request))
        elif action == "schedule":
            pool.policy.do_schedule()

        for request in pool.served[seen:]:
            assert len(set(held(request))) == request.required_gpu_count
            holding.append(request)
            grants += 1
        seen = len(pool.served)
        for gpu in pool.gpus:
            users = [request for request in holding if gpu.index in held(request)]
            assert gpu.job_count == len(users)
            assert gpu.free_memory == MEMORY - sum(r.peak_memory_usage or MEMORY for r in users)
            if len(users) > 1:
                assert policy is CaldryScheduler and gpu.free_memory >= 0
                assert all(request.allow_sharing for request in users)
        if step % 1000 == 999:
            every_gpu_comes_back(pool, holding)
            seen = len(pool.served)
    assert grants > 200
