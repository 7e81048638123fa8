"""How long a GPU is idle between two jobs: from sending Release to the next job's grant."""

import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import grpc
from measure import medians, report, seconds

sys.path += [str(Path(__file__).parent.parent / folder) for folder in ("emulator", "tests")]

import gpu_emulator  # noqa: E402
from support import assigner, python, started  # noqa: E402

# Lets a request reach the queue. The baseline pauses too, so that both start from idle threads.
PAUSE = 0.005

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


def hand_over(server, thread):
    jobs = [server.client(), server.client()]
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


with (
    tempfile.TemporaryDirectory() as folder,
    ThreadPoolExecutor(1) as thread,
    assigner(env=gpu_emulator.Machine(folder, gpus=1).env) as server,
    started(python(BARE_SERVER)) as bare,
    grpc.insecure_channel(
        f"127.0.0.1:{int(bare.stdout.readline())}", [("grpc.enable_http_proxy", 0)]
    ) as channel,
):
    measured, baseline = medians(hand_over(server, thread), round_trip(channel), rounds=501)
report("from Release to the next grant", measured, "a bare gRPC round trip", baseline, target=3)
