"""How long a GPU is idle between two jobs: from sending Release to the next job's grant.

Measured on a quiet machine and with every core but one busy, against a bare gRPC round trip under
the same load. Then what 10,000 waiting calls cost the server.
"""

import contextlib
import os
import sys
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import grpc
from measure import medians, report, seconds

sys.path += [str(Path(__file__).parent.parent / folder) for folder in ("emulator", "tests")]

import gpu_emulator  # noqa: E402
from support import PATIENCE, assigner, python, started, wait_until  # noqa: E402

from gpu_assigner.proto import nolwen as pb2  # noqa: E402
from gpu_assigner.proto import wendral  # noqa: E402

# Lets a request reach the queue. The baseline pauses too, so that both start from idle threads.
PAUSE = 0.005
WAITING = 10_000

BARE_SERVER = """
    from concurrent.futures import ThreadPoolExecutor
    import grpc
    server = grpc.server(ThreadPoolExecutor(4))
    echo = grpc.unary_unary_rpc_method_handler(lambda request, context: request)
    server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler("bare", {"Echo": echo})])
    print(server.add_insecure_port("127.0.0.1:0"), flush=True)
    server.start()
    server.wait_for_termination()
"""


def round_trip(channel):
    echo = channel.unary_unary("/bare/Echo")

    def sample():
        time.sleep(PAUSE)
        return seconds(lambda: echo(b"x"))

    return sample


def hand_over(server, thread, jobs):
    """`jobs[0]` holds the GPU between two samples."""
    jobs[0].AllocRequest()

    def time_of_grant(job):
        assert job.AllocRequest().assigned
        return time.perf_counter()

    def sample():
        holder, waiter = jobs
        jobs.reverse()
        granted = thread.submit(time_of_grant, waiter)
        time.sleep(PAUSE)
        start = time.perf_counter()
        holder.Release()
        return granted.result() - start

    return sample


@contextlib.contextmanager
def busy_cores():
    """Keeps every core but one busy."""
    with contextlib.ExitStack() as stack:
        # The cores that this process may use, which a pinned run has fewer of than the machine.
        for _ in range(max(len(os.sched_getaffinity(0)) - 1, 1)):
            stack.enter_context(started(python("while True: pass")))
        yield


def status(pid):
    """The server's threads and resident memory, in MiB."""
    fields = dict(
        line.split(":", 1) for line in Path(f"/proc/{pid}/status").read_text().splitlines()
    )
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) / 1024


def wait_in_numbers(server, holder):
    pid = server.process.pid
    idle_threads, idle_memory = status(pid)
    with grpc.insecure_channel(server.address, [("grpc.enable_http_proxy", 0)]) as channel:
        stub = wendral.GPUAssignerStub(channel)
        calls = [
            stub.AllocRequest.future(
                pb2.AllocRequestMessage(client_info={"job_uuid": str(uuid.uuid4())}),
                timeout=PATIENCE,
            )
            for _ in range(WAITING)
        ]
        wait_until(lambda: status(pid)[0] > WAITING)
        threads, memory = status(pid)
        start = time.perf_counter()
        holder.Release()
        released = time.perf_counter() - start
        for call in calls:
            call.cancel()
    print(
        f"with {WAITING:,} waiting calls: {threads:,} threads, {memory:.0f} MiB resident "
        f"({(memory - idle_memory) * 1024 / WAITING:.0f} KiB each); idle: {idle_threads} threads, "
        f"{idle_memory:.0f} MiB; a Release among them took {released * 1e3:.1f} ms",
        flush=True,
    )
    start = time.monotonic()
    wait_until(lambda: status(pid)[0] <= idle_threads + 2)
    print(f"back to {status(pid)[0]} threads {time.monotonic() - start:.0f} s later", flush=True)


with (
    tempfile.TemporaryDirectory() as folder,
    ThreadPoolExecutor(1) as thread,
    assigner(env=gpu_emulator.Machine(folder, gpus=1).env) as server,
    started(python(BARE_SERVER)) as bare,
    grpc.insecure_channel(
        f"127.0.0.1:{int(bare.stdout.readline())}", [("grpc.enable_http_proxy", 0)]
    ) as channel,
):
    jobs = [server.client(), server.client()]
    samplers = hand_over(server, thread, jobs), round_trip(channel)
    quiet = medians(*samplers, rounds=501)
    with busy_cores():
        busy = medians(*samplers, rounds=501)
    wait_in_numbers(server, jobs[0])
report("from Release to the next grant", quiet[0], "a bare gRPC round trip", quiet[1], target=1.5)
report("the same, every core but one busy", busy[0], "a bare round trip then", busy[1], target=2)
