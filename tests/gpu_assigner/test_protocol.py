"""The message module, the service binding and the client, against stock-generated code."""

import contextlib
import hashlib
import inspect
import operator
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import google.protobuf
import grpc
import protocol_probe
import pytest
from gpu_assigner.client import GenericJobEnvironment, TorchrunEnvironment
from support import PATIENCE, closed_port, python, run, serving, started

import gpu_assigner.proto
from gpu_assigner import new_client
from gpu_assigner.proto import nolwen as pb2
from gpu_assigner.proto import wendral


@pytest.fixture(scope="module")
def stock(tmp_path_factory):
    """A folder with the modules that grpcio-tools generates from the installed definition."""
    folder = tmp_path_factory.mktemp("stock")
    source = Path(gpu_assigner.proto.__file__).parent
    outputs = [f"--python_out={folder}", f"--grpc_python_out={folder}"]
    run([sys.executable, "-m", "grpc_tools.protoc", f"-I{source}", *outputs, "gpu_assigner.proto"])
    return folder


class Recorder(wendral.GPUAssignerServicer):
    def __init__(self):
        self.requests = []
        self.waiting = threading.Event()
        self.cancelled = threading.Event()

    def CreateJob(self, request, context):
        self.requests.append((request, context.time_remaining()))
        return pb2.CreateJobReply(job_uuid=request.client_info.job_uuid)

    def AllocRequest(self, request, context):
        self.requests.append((request, context.time_remaining()))
        if request.client_info.job_uuid == "waiter":
            context.add_callback(self.cancelled.set)
            self.waiting.set()
            self.cancelled.wait(PATIENCE)
        return pb2.AllocReply(assigned=True)


@pytest.fixture
def recorder():
    servicer = Recorder()
    with serving(servicer, wendral.add_GPUAssignerServicer_to_server) as servicer.port:
        yield servicer


@pytest.mark.parametrize("implementation", ["upb", "python"])
def test_descriptor(implementation):
    report = python("""
        import hashlib
        from gpu_assigner.proto import nolwen as m
        print(len(m.DESCRIPTOR.serialized_pb), m.ClientInfo.__module__, m.ExceptionOccured)
        print(hashlib.sha256(m.DESCRIPTOR.serialized_pb).hexdigest())
        for d in m._CLIENTINFO, m._MEMORYUSAGEHINT, m._MEMORYUSAGEHINTTYPE, m._GPUASSIGNER:
            if hasattr(d, "_serialized_start"):
                print(d._serialized_start, d._serialized_end)
    """)
    result = run(report, {"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": implementation})
    summary, digest, *extents = result.stdout.splitlines()
    assert summary == "2207 gpu_assigner.proto.nolwen 2"
    assert digest == hashlib.sha256(pb2.DESCRIPTOR.serialized_pb).hexdigest()
    pure = ["56 184", "186 274", "1343 1395", "1663 2199"]
    assert extents == (pure if implementation == "python" else [])


@pytest.mark.parametrize(
    "sabotage", ["grpc.__version__ = '1.75.0'", "del grpc._utilities.first_version_is_lower"]
)
def test_an_old_grpc_runtime_is_refused(sabotage):
    program = f"import grpc._utilities; {sabotage}; import gpu_assigner.proto.wendral"
    last_line = run(python(program), status=1).stderr.splitlines()[-1]
    assert last_line.startswith("RuntimeError: The grpc package installed is at version 1.")
    assert last_line.count("grpcio>=1.76.0") == 2


def test_each_private_member_of_grpc_that_we_use_is_there():
    # grpc does not load these by itself.
    import grpc._channel  # noqa: F401, PLC0415
    import grpc._utilities  # noqa: F401, PLC0415
    import grpc.experimental  # noqa: F401, PLC0415

    missing = []
    for owner, name in protocol_probe.grpc_members():
        found = operator.attrgetter(owner)(grpc)
        # Of a function, the member is a keyword.
        there = (
            name in inspect.signature(found).parameters
            if inspect.isfunction(found)
            else (hasattr(found, name))
        )
        if not there:
            missing.append(f"grpc.{owner}.{name}")
    assert not missing, f"grpc {grpc.__version__} lacks {', '.join(missing)}"


def test_each_private_member_of_protobuf_that_we_use_is_there():
    # Those of descriptors exist in the pure Python runtime only, which our descriptors share with
    # the ones that protobuf generates for itself.
    report = python("""
        import importlib, operator, google.protobuf, protocol_probe
        from google.protobuf import timestamp_pb2
        importlib.import_module("google.protobuf.internal.builder")
        made = [timestamp_pb2.DESCRIPTOR, timestamp_pb2._TIMESTAMP]
        for owner, name in protocol_probe.protobuf_members():
            found = operator.attrgetter(owner)(google.protobuf)
            instances = [found]
            if isinstance(found, type):
                instances = [each for each in made if isinstance(each, found)]
            if not instances or not all(hasattr(each, name) for each in instances):
                print(f"google.protobuf.{owner}.{name}")
    """)
    missing = run(report, {"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"}).stdout.split()
    assert not missing, f"protobuf {google.protobuf.__version__} lacks {', '.join(missing)}"


def test_a_stock_stub_talks_to_our_servicer(stock, recorder):
    program = python(f"""
        import grpc, gpu_assigner_pb2 as pb2, gpu_assigner_pb2_grpc as service
        direct = [("grpc.enable_http_proxy", 0)]
        stub = service.GPUAssignerStub(grpc.insecure_channel("127.0.0.1:{recorder.port}", direct))
        print(stub.CreateJob(pb2.CreateJobRequest(client_info={{"job_uuid": "j"}})).job_uuid)
        try:
            stub.Release(pb2.ClientInfo())
        except grpc.RpcError as error:
            print(error.code().name)
    """)
    assert run(program, cwd=stock).stdout.split() == ["j", "UNIMPLEMENTED"]


def test_our_client_talks_to_a_stock_server(stock):
    program = python("""
        import concurrent.futures, grpc, gpu_assigner_pb2 as pb2, gpu_assigner_pb2_grpc as service
        class Servicer: pass
        for call in pb2.DESCRIPTOR.services_by_name["GPUAssigner"].methods:
            def answer(self, request, context, call=call):
                print(call.name, "job" in str(request), flush=True)
                return getattr(pb2, call.output_type.name)()
            setattr(Servicer, call.name, answer)
        server = grpc.server(concurrent.futures.ThreadPoolExecutor(1))
        service.add_GPUAssignerServicer_to_server(Servicer(), server)
        port = server.add_insecure_port("127.0.0.1:0")
        server.start()
        print(port, flush=True)
        server.wait_for_termination()
    """)
    with started(program, cwd=stock) as server:
        client = new_client("job", "127.0.0.1", int(server.stdout.readline()))
        for name, arguments, names_the_job in [
            ("CreateJob", [GenericJobEnvironment()], True),
            ("AllocRequest", [], True),
            ("Release", [], True),
            ("DeleteJob", [], True),
            ("GetAllInitialGPUDevices", [], False),
            ("GetOneUpdatedGPUDevice", [pb2.GPUInfo()], False),
        ]:
            getattr(client, name)(*arguments)
            assert server.stdout.readline() == f"{name} {names_the_job}\n"


@pytest.mark.filterwarnings("ignore:.*experimental API")
def test_one_shot_call(recorder):
    request = pb2.CreateJobRequest(client_info={"job_uuid": "j"})
    direct = (("grpc.enable_http_proxy", 0),)
    target = f"127.0.0.1:{recorder.port}"
    assert wendral.GPUAssigner.CreateJob(request, target, direct, insecure=True).job_uuid == "j"
    with pytest.raises(grpc.RpcError, match="not implemented"):
        wendral.GPUAssigner.Release(pb2.ClientInfo(), target, direct, insecure=True)


def test_requests_and_their_deadlines_despite_a_proxy(recorder, monkeypatch):
    with closed_port() as dead:
        for name in ["grpc_proxy", "https_proxy", "http_proxy"]:
            monkeypatch.setenv(name, f"http://127.0.0.1:{dead}")
        for name in ["no_proxy", "no_grpc_proxy"]:
            monkeypatch.delenv(name, raising=False)
        client = new_client(job_uuid="j", address="127.0.0.1", port=recorder.port)
        client.CreateJob(TorchrunEnvironment(nprocs=4, nnodes=2, job_spec="id,host", nreqs=3))
    hint = {"hint_type": "measurement", "n_bytes": 5}
    client.AllocRequest(memory_usage_hint=hint, no_wait=True, num_gpus=2)
    client.AllocRequest(memory_usage_hint=None, no_wait=False, num_gpus=1)

    requests, deadlines = zip(*recorder.requests, strict=True)
    shape = {"job_uuid": "j", "nprocs": 4, "nnodes": 2, "job_spec": "id,host", "nreqs": 3}
    assert requests == (
        pb2.CreateJobRequest(client_info=shape),
        pb2.AllocRequestMessage(
            client_info={"job_uuid": "j", "nprocs": 2},
            memory_usage_hint={"hint_type": pb2.Measurement, "n_bytes": 5},
            no_wait=True,
        ),
        pb2.AllocRequestMessage(client_info={"job_uuid": "j", "nprocs": 1}),
    )
    assert [seconds is not None and seconds < 3600 for seconds in deadlines] == [True, True, False]
    with pytest.raises(RuntimeError, match="Release: refused by the GPU assigner"):
        client.Release()


@contextlib.contextmanager
def mute_port():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


@pytest.mark.parametrize("unreachable", [closed_port, mute_port])
def test_an_unreachable_server_times_out(unreachable):
    with unreachable() as port:
        start = time.monotonic()
        with pytest.raises(TimeoutError, match=f"127.0.0.1:{port}"):
            new_client("j", "127.0.0.1", port).AllocRequest()
        assert time.monotonic() - start < 10


def test_ctrl_c_cancels_a_waiting_request(recorder):
    program = python(f"""
        import gpu_assigner, signal, sys
        signal.signal(signal.SIGINT, signal.default_int_handler)
        client = gpu_assigner.new_client("waiter", "127.0.0.1", {recorder.port})
        try:
            client.AllocRequest()
        except KeyboardInterrupt:
            sys.stdin.read()
    """)
    with started(program, stdin=-1) as job:
        assert recorder.waiting.wait(PATIENCE)
        job.send_signal(signal.SIGINT)
        assert recorder.cancelled.wait(PATIENCE)
        job.communicate(timeout=PATIENCE)
        assert job.returncode == 0


def test_a_malformed_argument_is_refused_with_its_call_and_value():
    def hint(**fields):
        return lambda client: client.AllocRequest(memory_usage_hint=fields, no_wait=True)

    environment = TorchrunEnvironment(nprocs="four", nnodes=1, job_spec="", nreqs=1)
    cases = [
        (hint(n_bytes=5), KeyError, ["AllocRequest", "{'n_bytes': 5}", "'hint_type'"]),
        (hint(hint_type="measurement"), KeyError, ["AllocRequest", "'n_bytes'"]),
        (hint(hint_type=1, n_bytes=5), TypeError, ["AllocRequest", "hint_type 1"]),
        (hint(hint_type="guess", n_bytes=5), ValueError, ["AllocRequest", "'guess'"]),
        (hint(hint_type="measurement", n_bytes="5"), TypeError, ["AllocRequest", "n_bytes '5'"]),
        (hint(hint_type="user_hint", n_bytes=1 << 64), ValueError, ["n_bytes", str(1 << 64)]),
        (lambda client: client.AllocRequest(num_gpus=0), ValueError, ["AllocRequest", "0"]),
        (lambda client: client.CreateJob(environment), TypeError, ["CreateJob", "nprocs 'four'"]),
    ]
    # Nothing answers there, so a call that went out would end in TimeoutError instead.
    with closed_port() as port:
        client = new_client("j", "127.0.0.1", port)
        for call, kind, names in cases:
            with pytest.raises(kind) as error:
                call(client)
            assert all(name in str(error.value) for name in names), error.value
