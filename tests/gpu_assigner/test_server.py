"""The server, as a process of its own on emulated GPUs, against real clients."""

import contextlib
import os
import queue
import random
import signal
import subprocess
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import grpc
import pytest
from gpu_assigner.client import GenericJobEnvironment, TorchrunEnvironment
from gpu_assigner.config import Config
from gpu_assigner.pendrel import Pendrel, RemotePendrel
from gpu_assigner.scheduler import RealTimeClock, SchedulerClock
from gpu_assigner.schedulers.backfill import BackfillScheduler
from gpu_assigner.schedulers.caldry import CaldryScheduler
from gpu_assigner.schedulers.simple import SimpleScheduler
from support import (
    PATIENCE,
    UNRESOLVABLE_HOST,
    Assigner,
    assigner,
    command,
    on_an_unresolvable_host,
    python,
    run,
    serving,
    started,
    wait_until,
)

from gpu_assigner import server as server_module
from gpu_assigner.proto import nolwen as pb2
from gpu_assigner.proto import wendral

GIB = 1 << 30


def hint(size):
    return {"hint_type": "measurement", "n_bytes": size}


def gpus(reply):
    assert reply.assigned == bool(reply.gpu_info_list)
    return [gpu.gpu_uuid for gpu in reply.gpu_info_list]


def raw_channel(server):
    return grpc.insecure_channel(server.address, [("grpc.enable_http_proxy", 0)])


def ask_later(job, count=1, size=None):
    """A waiting request that can be cancelled. It names no process."""
    request = pb2.AllocRequestMessage(
        client_info={"job_uuid": job.job_uuid, "nprocs": count},
        memory_usage_hint=size and {"n_bytes": size},
    )
    return job._stub.AllocRequest.future(request, timeout=PATIENCE)


def has_a_gpu_to_spare(server):
    job = server.client()
    try:
        return job.AllocRequest(no_wait=True).assigned
    finally:
        job.DeleteJob()


def fits(server, size):
    """Whether a new job that asks for that much gets a GPU at once."""
    job = server.client()
    try:
        return bool(gpus(job.AllocRequest(hint(size), no_wait=True)))
    finally:
        job.DeleteJob()


def block_the_queue(server, job, **demand):
    """Returns once the request waits, which shows in a free GPU that no newcomer gets."""
    assert has_a_gpu_to_spare(server)
    call = ask_later(job, **demand)
    wait_until(lambda: not has_a_gpu_to_spare(server))
    return call


def policy_and_probes(policy=SimpleScheduler, clock=None):
    """What a servicer is made of: a policy over this machine's GPUs, and the GPUs once more."""
    found = [Pendrel().find_devices() for _ in range(2)]
    return policy(Config(), found[0], clock or RealTimeClock()), found[1]


@contextlib.contextmanager
def in_process(servicer):
    """Serves in this process, where a test can reach into the servicer."""
    with serving(servicer, wendral.add_GPUAssignerServicer_to_server) as port:
        yield Assigner(None, port)


@contextlib.contextmanager
def speaker(server, job_uuid, calls):
    """Another process, which has made those calls for the job and runs until it is killed."""
    code = f"""
        import os, signal
        from gpu_assigner import new_client
        job = new_client("{job_uuid}", "127.0.0.1", {server.port})
        {calls}
        print("done", flush=True)
        signal.pause()
    """
    with started(python(code)) as process:
        assert process.stdout.readline() == "done\n"
        yield process


def test_a_jobs_life(server, machine):
    spelling = uuid.uuid4().hex.upper()
    job, other = server.client(spelling), server.client()
    created = job.CreateJob(GenericJobEnvironment())
    assert (created.result, created.job_uuid) == (pb2.JobNewlyCreated, spelling)
    same = server.client(str(uuid.UUID(spelling)))
    assert same.CreateJob(GenericJobEnvironment()).result == pb2.JobAlreadyExists
    shouted = server.client(str(uuid.UUID(spelling)).upper())
    assert shouted.CreateJob(GenericJobEnvironment()).result == pb2.JobAlreadyExists

    mine = gpus(job.AllocRequest())
    theirs = gpus(other.AllocRequest())
    assert sorted(mine + theirs) == sorted(machine.uuids)
    assert gpus(job.AllocRequest()) == gpus(same.AllocRequest(no_wait=True)) == mine
    assert gpus(job.AllocRequest(num_gpus=2)) == []
    assert not has_a_gpu_to_spare(server)

    job.Release()
    assert gpus(server.client().AllocRequest()) == mine
    job.Release()
    results = [job.DeleteJob().result for _ in range(2)]
    assert results == [pb2.JobSuccessfullyDeleted, pb2.JobAlreadyDeleted]
    job.Release()
    assert not has_a_gpu_to_spare(server)
    other.DeleteJob()
    assert has_a_gpu_to_spare(server)


def test_devices(machine):
    with assigner("--gpus", "1") as server:
        (gpu,) = RemotePendrel("127.0.0.1", server.port).find_devices()
        assert (gpu.uuid, gpu.index, gpu.total_memory) == (machine.uuids[1], 1, machine.memory)
        machine.book(os.getpid(), 1, 3 * GIB)
        gpu.update_actual_free_memory()
        assert gpu.actual_free_memory == machine.memory - 3 * GIB
        unlisted = pb2.GPUInfo(gpu_uuid=machine.uuids[0])
        assert server.client().GetOneUpdatedGPUDevice(unlisted).result == pb2.NotFound


@pytest.mark.parametrize("leave", ["cancel", "delete"])
def test_a_waiting_call_leaves_the_queue(server, leave):
    holder, waiter = server.client(), server.client()
    holder.AllocRequest()
    call = block_the_queue(server, waiter, count=2)
    # Neither of these may disturb the job's waiting call.
    waiter.Release()
    assert gpus(waiter.AllocRequest(no_wait=True)) == []
    assert not has_a_gpu_to_spare(server)

    if leave == "cancel":
        call.cancel()
    else:
        waiter.DeleteJob()
        assert gpus(call.result()) == []
    wait_until(lambda: has_a_gpu_to_spare(server))
    holder.Release()
    assert server.pool_is_free()


def test_a_resent_call_keeps_its_place(server, machine):
    holder, waiter = server.client(), server.client()
    holder.AllocRequest()
    calls = [block_the_queue(server, waiter, count=2), ask_later(waiter, count=2)]
    holder.Release()
    first, second = (gpus(call.result()) for call in calls)
    assert first == second and sorted(first) == sorted(machine.uuids)


def test_a_grant_that_races_with_a_cancellation_is_given_back(server):
    holder, waiter = server.client(), server.client()
    for _ in range(30):
        holder.AllocRequest()
        call = block_the_queue(server, waiter, count=2)
        # The server finds both at once when it resumes.
        server.process.send_signal(signal.SIGSTOP)
        os.waitid(os.P_PID, server.process.pid, os.WSTOPPED)
        call.cancel()
        release = holder._stub.Release.future(pb2.ClientInfo(job_uuid=holder.job_uuid))
        server.process.send_signal(signal.SIGCONT)
        release.result()
        wait_until(server.pool_is_free)


def test_what_can_never_be_served_is_refused(server, machine):
    holder, job = server.client(), server.client()
    holder.AllocRequest()
    assert gpus(job.AllocRequest(num_gpus=3)) == []
    assert gpus(job.AllocRequest(hint(machine.memory + 1))) == []
    assert gpus(job.AllocRequest(hint(machine.memory)))
    on_two_nodes = TorchrunEnvironment(nprocs=2, nnodes=2, job_spec="", nreqs=2)
    with pytest.raises(RuntimeError, match="2 nodes"):
        server.client().CreateJob(on_two_nodes)
    newcomer = server.client()
    request = pb2.AllocRequestMessage(
        client_info={"job_uuid": newcomer.job_uuid, "nprocs": 2, "nnodes": 2}, no_wait=True
    )
    with raw_channel(server) as channel, pytest.raises(grpc.RpcError) as error:
        wendral.GPUAssignerStub(channel).AllocRequest(request)
    assert error.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert newcomer.DeleteJob().result == pb2.JobAlreadyDeleted


def test_malformed_calls_change_nothing(machine):
    with assigner(stderr=subprocess.PIPE) as server:
        job = server.client()
        requests = [
            ("CreateJob", pb2.CreateJobRequest(client_info={"job_uuid": "dummy"})),
            (
                "CreateJob",
                pb2.CreateJobRequest(client_info={"job_uuid": job.job_uuid, "nnodes": -1}),
            ),
            ("Release", pb2.ClientInfo(job_uuid="x" * 100_000)),
            # Shaped like the usual spelling, but for one letter.
            ("Release", pb2.ClientInfo(job_uuid=f"{job.job_uuid[:-1]}g")),
            ("DeleteJob", pb2.DeleteJobRequest()),
        ]
        for client, size in [({"job_uuid": "é"}, 1), ({"nprocs": -1}, 1), ({}, -1)]:
            info = {"job_uuid": job.job_uuid, **client}
            message = pb2.AllocRequestMessage(client_info=info, memory_usage_hint={"n_bytes": size})
            requests.append(("AllocRequest", message))

        garbage = [b"\xff\xff\xff", b"\x0a\x05"]
        with raw_channel(server) as channel:
            for name, request in requests:
                with pytest.raises(grpc.RpcError) as error:
                    getattr(wendral.GPUAssignerStub(channel), name)(request)
                assert error.value.code() == grpc.StatusCode.INVALID_ARGUMENT, request
            for message in garbage:
                with pytest.raises(grpc.RpcError):
                    channel.unary_unary("/gpu_assigner.GPUAssigner/AllocRequest")(message)
        assert job.DeleteJob().result == pb2.JobAlreadyDeleted
        assert server.pool_is_free()

        server.process.terminate()
        lines = server.process.communicate(timeout=PATIENCE)[1].splitlines()
        unreadable = [line for line in lines if "deserializing" in line]
        assert len(unreadable) == len(garbage) and all("DecodeError" in line for line in unreadable)
        assert [line for line in lines if line not in unreadable and " ERROR " in line] == []


def test_sharing_needs_a_hint(machine):
    with assigner("--scheduler", "caldry") as server:
        assert gpus(server.client().AllocRequest(num_gpus=2)) == []
        sizes = [0, 9 * GIB, 8 * GIB, 0, 7 * GIB]
        granted = [gpus(server.client().AllocRequest(hint(size), no_wait=True)) for size in sizes]
        first, second = ([name] for name in machine.uuids)
        assert granted == [first, second, [], [], second]


def test_a_deadlock_on_memory_costs_the_oldest_request(machine):
    with assigner("--scheduler", "caldry", "--gpus", "0") as server:
        older, newer = sorted([server.client(), server.client()], key=lambda job: job.job_uuid)[
            ::-1
        ]
        with contextlib.ExitStack() as stack:
            processes = []
            for job in older, newer:
                calls = "job.AllocRequest(); job.Release()"
                processes.append(stack.enter_context(speaker(server, job.job_uuid, calls)))
                machine.book(processes[-1].pid, 0, memory=GIB)
            # Each would fit if the other's process let go of its memory.
            first = block_the_queue(server, older, size=machine.memory - GIB // 2)
            second = ask_later(newer, size=machine.memory - GIB // 2)
            assert gpus(first.result()) == []
            assert not second.done()
            machine.book(processes[0].pid, 0, memory=0)
            assert gpus(second.result())


def test_a_waiting_job_whose_memory_is_in_the_way_goes_ahead(machine):
    """What it keeps lies within its peak, and a refusal of the oldest would end that job."""
    with assigner("--scheduler", "caldry", "--gpus", "0") as server:
        keeper, newcomer = server.client(), server.client()
        with speaker(server, keeper.job_uuid, "job.AllocRequest(); job.Release()") as process:
            machine.book(process.pid, 0, memory=GIB)
            wait_until(lambda: not fits(server, machine.memory - GIB + 1))
            size = machine.memory - GIB // 2
            waiting = block_the_queue(server, newcomer, size=size)
            assert gpus(keeper.AllocRequest(hint(size)))
            assert not waiting.done()
            keeper.Release()
            machine.book(process.pid, 0, memory=0)
            assert gpus(waiting.result())


KEEPER = """
import sys
from gpu_assigner import new_client
job = new_client(sys.argv[1], "127.0.0.1", int(sys.argv[2]))
job.AllocRequest({"hint_type": "measurement", "n_bytes": 1 << 30})
print("granted", flush=True)
sys.stdin.readline()
job.Release()
print("released", flush=True)
sys.stdin.readline()
"""


def test_the_jobs_that_a_waiting_job_went_ahead_of_keep_their_order(machine):
    # One GPU, so that no job can go elsewhere.
    policy = CaldryScheduler(Config(), Pendrel([0]).find_devices(), RealTimeClock())
    probes = Pendrel([0]).find_devices()
    size = machine.memory - GIB // 2
    with in_process(server_module.Servicer(policy, probes)) as server:
        oldest, keeper, youngest, holder = (server.client() for _ in range(4))
        argv = [*python(KEEPER), keeper.job_uuid, server.port]
        with started(argv, stdin=subprocess.PIPE) as process:
            assert process.stdout.readline() == "granted\n"
            # It keeps that much once it has released its GPU.
            machine.book(process.pid, 0, memory=GIB)
            process.stdin.write("\n")
            process.stdin.flush()
            assert process.stdout.readline() == "released\n"
            assert gpus(holder.AllocRequest(hint(GIB)))
            calls = []
            for job, demand in [(oldest, size), (keeper, size), (youngest, GIB)]:
                calls.append(ask_later(job, size=demand))
                queued = len(calls)
                wait_until(lambda queued=queued: len(policy._requests) == queued)
            # Now every job waits, and only the keeper fits, beside what it keeps.
            holder.DeleteJob()
            assert gpus(calls[1].result())
            machine.book(process.pid, 0, memory=0)
            keeper.DeleteJob()
            assert gpus(calls[0].result())
            assert not calls[2].done()


@pytest.mark.parametrize("policy", ["caldry", "ostrel"])
def test_resident_memory_is_what_the_process_keeps(machine, policy):
    with assigner("--scheduler", policy, "--gpus", "0") as server:
        launcher = server.client()
        launcher.CreateJob(GenericJobEnvironment())
        with speaker(server, launcher.job_uuid, "job.AllocRequest(); job.Release()") as process:
            # It has released its GPU and keeps nothing there.
            assert fits(server, machine.memory)
            kept = 3 * GIB
            machine.book(process.pid, 0, memory=kept)
            wait_until(lambda: not fits(server, machine.memory - kept + 1))
            assert fits(server, machine.memory - kept)
        wait_until(lambda: fits(server, machine.memory))
        assert launcher.DeleteJob().result == pb2.JobSuccessfullyDeleted


def test_where_nvml_cannot_list_processes_the_memory_in_use_is_booked_within_the_hint(
    machine, tmp_path
):
    peak = 4 * GIB
    with (
        machine.fail("nvmlDeviceGetComputeRunningProcesses"),
        open(tmp_path / "server.err", "w") as log,
        assigner("--scheduler", "ostrel", "--gpus", "0", stderr=log) as server,
    ):
        launcher = server.client()
        calls = f"job.AllocRequest({hint(peak)!r}); job.Release()"
        with speaker(server, launcher.job_uuid, calls) as process:
            # Each figure shows only once the server has measured again.
            for kept, booked in [(3 * GIB, 3 * GIB), (5 * GIB, peak), (2 * GIB, 2 * GIB)]:
                machine.book(process.pid, 0, memory=kept)
                free = machine.memory - booked
                wait_until(lambda free=free: fits(server, free) and not fits(server, free + 1))
    (line,) = (tmp_path / "server.err").read_text().splitlines()
    assert " WARNING " in line and f"'{machine.uuids[0]}'" in line


def test_what_a_job_keeps_is_not_booked_twice_while_it_holds_the_gpu(machine):
    """Its grant books its peak, which covers what its process uses there meanwhile."""
    peak, other = 4 * GIB, GIB
    with assigner("--scheduler", "caldry", "--gpus", "0") as server:
        holder, watched = server.client(), server.client()
        calls = f"job.AllocRequest({hint(peak)!r}); job.Release()"
        with (
            speaker(server, holder.job_uuid, calls) as computing,
            speaker(server, watched.job_uuid, calls) as keeping,
        ):
            assert gpus(holder.AllocRequest(hint(peak)))
            machine.book(computing.pid, 0, memory=peak)
            # Once the other job's figure shows, the server has measured both.
            machine.book(keeping.pid, 0, memory=other)
            wait_until(lambda: not fits(server, machine.memory - peak - other + 1))
            assert fits(server, machine.memory - peak - other)


def test_many_idle_jobs_do_not_shut_out_one_without_a_hint(machine):
    with assigner("--scheduler", "ostrel", "--gpus", "0") as server:
        for _ in range(machine.memory // GIB + 2):
            job = server.client()
            assert gpus(job.AllocRequest(no_wait=True))
            job.Release()


def test_a_job_returns_to_the_gpus_it_used(machine):
    with assigner("--scheduler", "ostrel") as server:
        job, other = server.client(), server.client()
        before = gpus(job.AllocRequest(num_gpus=2))
        job.Release()
        # Without a history, this would reverse the order.
        assert gpus(other.AllocRequest()) == before[:1]
        other.Release()
        assert gpus(job.AllocRequest(num_gpus=2)) == before


class ManualClock(SchedulerClock):
    """A policy's clock that moves only when the test moves it."""

    def __init__(self):
        self.now = 0.0

    @property
    def time(self):
        return self.now


def test_the_previous_grant_gives_the_execution_time(machine):
    def hold(job, duration):
        assert gpus(job.AllocRequest())
        clock.now += duration
        job.Release()

    clock = ManualClock()
    with in_process(server_module.Servicer(*policy_and_probes(BackfillScheduler, clock))) as server:
        long, short, slow = (server.client() for _ in range(3))
        long.AllocRequest()
        hold(short, 1)
        hold(slow, 5)
        clock.now += 5
        long.Release()

        # Long held its GPU for 11, so the head should start 11 after this grant. Seven later,
        # short's 1 still fits in that gap, and slow's 5 does not.
        long.AllocRequest()
        head = block_the_queue(server, server.client(), count=2)
        clock.now += 7
        assert gpus(slow.AllocRequest(no_wait=True)) == []
        assert gpus(short.AllocRequest(no_wait=True))
        assert not head.done()


def let_the_server_patrol(server):
    """Returns after a round in which the server has noticed a dead job."""
    with speaker(server, uuid.uuid4(), "assert job.AllocRequest().assigned"):
        pass
    wait_until(lambda: has_a_gpu_to_spare(server))


def test_a_job_is_deleted_with_its_last_process(server):
    job = uuid.uuid4()
    with speaker(server, job, "job.AllocRequest()") as first:
        with speaker(server, job, "job.AllocRequest()"):
            pass
        let_the_server_patrol(server)
        assert not server.pool_is_free()
        # Not waited for, so it stays a zombie.
        first.kill()
        wait_until(server.pool_is_free)
    assert server.client(str(job)).DeleteJob().result == pb2.JobAlreadyDeleted


def test_a_forked_child_speaks_for_itself():
    code = """
        import os
        from gpu_assigner import new_client
        job = new_client("job", "127.0.0.1", 1)
        sent = []
        job._stub.Release = lambda request, timeout, metadata: sent.append(metadata[0][1])
        job.Release()
        if os.fork() == 0:
            job.Release()
            pids = [int(text.split()[0]) for text in sent]
            print(pids == [os.getppid(), os.getpid()], flush=True)
            os._exit(0)
        os.wait()
    """
    assert run(python(code)).stdout == "True\n"


@pytest.mark.parametrize(
    ("claim", "is_deleted"),
    [
        ("{pid} 1{start} {scope}", True),
        ("{dead} {start} {scope}", True),
        ("{dead} {start} another-host", False),
        ("-1 {start} {scope}", False),
        (None, False),
    ],
)
def test_only_a_process_that_is_known_to_be_gone_loses_its_gpu(server, claim, is_deleted):
    job = server.client()
    sent = []
    job._stub.Release = lambda request, timeout, metadata: sent.extend(metadata)
    job.Release()
    ((key, own),) = sent
    pid, start, scope = own.split()
    with subprocess.Popen(["true"]) as dead:
        pass
    metadata = claim and [(key, claim.format(pid=pid, start=start, scope=scope, dead=dead.pid))]
    request = pb2.AllocRequestMessage(client_info={"job_uuid": job.job_uuid})
    assert gpus(job._stub.AllocRequest(request, metadata=metadata))

    let_the_server_patrol(server)
    if is_deleted:
        wait_until(server.pool_is_free)
    else:
        assert not server.pool_is_free()


def test_waiting_calls_do_not_starve_the_others(server):
    holder = server.client()
    holder.AllocRequest(num_gpus=2)
    granted = queue.SimpleQueue()
    calls = []
    waiting = 1000
    for job in [server.client() for _ in range(waiting)]:
        calls.append(ask_later(job))
        calls[-1].add_done_callback(lambda _, job=job: granted.put(job))
    wait_until(lambda: len(os.listdir(f"/proc/{server.process.pid}/task")) > waiting)

    holder.Release()
    for _ in calls:
        granted.get(timeout=PATIENCE).Release()
    assert all(call.result().assigned for call in calls)
    assert server.pool_is_free()


def test_a_burst_of_calls_is_answered_in_full(server):
    jobs = [pb2.ClientInfo(job_uuid=str(uuid.uuid4())) for _ in range(3000)]
    with raw_channel(server) as channel:
        stub = wendral.GPUAssignerStub(channel)
        for method, request, result in [
            (stub.CreateJob, pb2.CreateJobRequest, pb2.JobNewlyCreated),
            (stub.DeleteJob, pb2.DeleteJobRequest, pb2.JobSuccessfullyDeleted),
        ]:
            calls = [method.future(request(client_info=job), timeout=PATIENCE) for job in jobs]
            assert [call.result().result for call in calls] == [result] * len(jobs)


@contextlib.contextmanager
def call_threads(idle_seconds):
    threads = server_module.CallThreads(idle_seconds)
    try:
        yield threads
    finally:
        threads.shutdown()


def test_call_threads_are_reused_and_end_once_idle():
    def occupy(count):
        started = threading.Barrier(count + 1)
        calls = [threads.submit(lambda: (started.wait(), free.wait())) for _ in range(count)]
        started.wait(PATIENCE)
        return calls

    def finish(calls):
        free.set()
        for call in calls:
            call.result()
        free.clear()

    def ours():
        return set(threading.enumerate()) - others

    free = threading.Event()
    others = set(threading.enumerate())
    with call_threads(PATIENCE) as threads:
        finish(occupy(5))
        wait_until(lambda: threads.idle_thread_count == 5)
        calls = occupy(5)
        assert (threads.thread_count, threads.idle_thread_count) == (5, 0)
        # None is idle, so the next call gets a new thread rather than a place in a queue.
        calls += occupy(1)
        assert threads.thread_count == 6
        finish(calls)
        wait_until(lambda: threads.idle_thread_count == 6)
    # Its shutdown waited for every thread to end, as ThreadPoolExecutor's does.
    assert not ours()

    with call_threads(0.01) as threads:
        (refuser,) = ours()
        finish(occupy(5))
        wait_until(lambda: threads.thread_count == 0)
        wait_until(lambda: ours() == {refuser})
        assert threads.submit(lambda: "again").result() == "again"

        blocked = occupy(1)
        threads.shutdown(wait=False)
        with pytest.raises(RuntimeError):
            threads.submit(print)
        finish(blocked)
        wait_until(lambda: threads.thread_count == 0)


def test_a_call_that_finds_no_thread_is_refused_for_the_client_to_resend(
    machine, monkeypatch, caplog
):
    class NoThread:
        def __init__(self, **_):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

    servicer = server_module.Servicer(*policy_and_probes())
    request = pb2.CreateJobRequest(client_info={"job_uuid": str(uuid.uuid4())})
    with call_threads(PATIENCE) as threads:
        grpc_server = grpc.server(threads)
        wendral.add_GPUAssignerServicer_to_server(servicer, grpc_server)
        port = grpc_server.add_insecure_port("127.0.0.1:0")
        grpc_server.start()
        try:
            with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
                stub = wendral.GPUAssignerStub(channel)
                monkeypatch.setattr(server_module, "Thread", NoThread)
                with pytest.raises(grpc.RpcError) as error:
                    stub.CreateJob(request)
                assert error.value.code() == grpc.StatusCode.UNAVAILABLE
                (record,) = [r for r in caplog.records if r.name == server_module.__name__]
                assert "can't start new thread" in record.getMessage()
                assert (record.levelname, record.exc_info) == ("WARNING", None)
                monkeypatch.undo()
                assert stub.CreateJob(request).result == pb2.JobNewlyCreated
        finally:
            grpc_server.stop(0).wait()


def test_a_waiting_call_outlives_the_state_that_init_replaces(machine):
    answers = {}

    class Recording(server_module.Servicer):
        """Keeps what each AllocRequest returns or raises, which a cancelled client never sees."""

        def AllocRequest(self, request, context):
            try:
                answer = super().AllocRequest(request, context)
            except BaseException as error:
                answers[request.client_info.job_uuid] = error
                raise
            answers[request.client_info.job_uuid] = answer
            return answer

    servicer = Recording(*policy_and_probes())
    with in_process(servicer) as server:
        waiter = server.client()
        server.client().AllocRequest()
        call = block_the_queue(server, waiter, count=2)
        servicer.__init__(*policy_and_probes())
        call.cancel()
        wait_until(lambda: waiter.job_uuid in answers)
        answer = answers[waiter.job_uuid]
        assert isinstance(answer, pb2.AllocReply) and gpus(answer) == [], answer
        # The new state knows neither job, so every GPU is free in it.
        assert server.pool_is_free()


@pytest.mark.parametrize("policy", ["simple", "backfill", "ostrel", "caldry"])
def test_many_clients_never_hold_one_gpu_twice(machine, policy):
    used = dict.fromkeys(machine.uuids, 0)
    lock = threading.Lock()

    def book(names, amount):
        with lock:
            for name in names:
                used[name] += amount
                assert used[name] <= machine.memory

    def work(seed):
        rng = random.Random(seed)
        job, grants = server.client(), 0
        for _ in range(40):
            count = 1 if policy == "caldry" else rng.choice([1, 1, 2])
            size = rng.choice([None, 2 * GIB, 4 * GIB])
            style = rng.choice(["wait", "wait", "no_wait", "cancel"])
            if style == "cancel":
                call = ask_later(job, count, size)
                # A job that gives up after a while. Any pause will do: a random one lets the
                # cancellations meet calls at every stage.
                time.sleep(rng.random() / 500)
                call.cancel()
                # The server may yet have to see that call, so the job's id is not used again.
                retired.append(job)
                job.DeleteJob()
                job = server.client()
                continue
            names = gpus(job.AllocRequest(size and hint(size), style == "no_wait", count))
            assert len(set(names)) == count or (style == "no_wait" and not names)
            amount = size if size and policy == "caldry" else machine.memory
            book(names, amount)
            # The job's work. Its length only widens the window in which a GPU held twice shows.
            time.sleep(rng.random() / 500)
            book(names, -amount)
            grants += bool(names)
            rng.choice([job.Release, job.Release, job.DeleteJob])()
        job.DeleteJob()
        return grants

    def is_free():
        for job in retired:
            job.DeleteJob()
        return server.pool_is_free()

    retired = []
    with ThreadPoolExecutor(10) as threads, assigner("--scheduler", policy) as server:
        assert sum(threads.map(work, range(10))) > 150
        wait_until(is_free)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_it_and_jobs_outlive_the_restart(server, number):
    job = server.client()
    job.AllocRequest()
    call = block_the_queue(server, server.client(), count=2)
    server.process.send_signal(number)
    assert server.process.wait(PATIENCE) == 0
    # This is the status on which a client sends its call again.
    assert call.code() == grpc.StatusCode.UNAVAILABLE
    with assigner("--port", server.port):
        assert len(gpus(job.AllocRequest(num_gpus=2))) == 2


def test_it_fails_to_start_with_one_line(server, machine):
    def complaint(*arguments):
        result = run([command("gpu_assigner_server"), "--port", 0, *arguments], status=1)
        assert result.stdout == ""
        (line,) = result.stderr.splitlines()
        return line

    assert "already in use" in complaint("--port", server.port)
    assert "cannot listen on 192.0.2.1:0" in complaint("--address", "192.0.2.1")
    assert "no GPU 2" in complaint("--gpus", "0,2")
    assert "no GPU -1" in complaint("--gpus=-1")
    assert "listed twice" in complaint("--gpus", "1,1")
    with machine.fail("nvmlInit"):
        assert "cannot list GPUs" in complaint()


def test_it_serves_on_a_host_whose_name_does_not_resolve(machine):
    argv = on_an_unresolvable_host([command("gpu_assigner_server"), "--port", 0])
    with started(argv) as process:
        greeting = process.stdout.readline()
        assert greeting.startswith("listening on 127.0.0.1:"), process.stderr.read()
        server = Assigner(process, int(greeting.rpartition(":")[2]))
        count = len(machine.uuids)
        assert sorted(gpus(server.client().AllocRequest(num_gpus=count))) == sorted(machine.uuids)
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=PATIENCE)
    assert len([line for line in errors.splitlines() if repr(UNRESOLVABLE_HOST) in line]) == 1
