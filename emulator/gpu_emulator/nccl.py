"""An `nccl` backend for torch.distributed, on emulated GPUs.

A CPU build of PyTorch has no NCCL. This one behaves as PyTorch's ProcessGroupNCCL does where that
decides whether a program is right:

- Each rank has one communicator per device, made at the first collective on that device by all
  ranks together: creation number k of every rank makes one communicator. Two ranks on one physical
  GPU cannot be in a communicator.
- Collectives take only CUDA tensors, all on one device. `barrier()` is an all-reduce of one element
  on the current device.
- Where real NCCL would wait forever, for ranks in communicators or collectives that do not match,
  every rank fails within a second or so. Each rank publishes in the store what it waits in, and a
  waiting rank looks at its peers' states a few times a second. A slow peer only keeps it waiting.

The data goes through one gloo group per communicator, on CPU copies, so results equal gloo's bit
for bit. Every collective is complete when its call returns. The only threads are those of the gloo
groups, which are destroyed with the process group, or else before the interpreter exits: a group
left to the end of the process could abort it.
"""

import atexit
import contextlib
import contextvars
import functools
import inspect
import json
import os
import socket
import time
from datetime import timedelta

import torch
import torch.distributed as dist
from torch.distributed import distributed_c10d as c10d

# How often a waiting rank looks at what its peers do.
CHECK_SECONDS = 0.1
# The longest pause between two looks at whether a wait is over.
POLL_SECONDS = 0.002
NAME = "nccl"
# What torch.cuda.nccl.version() answers, for the code that asks before it relies on a feature.
VERSION = (2, 27, 5)
DEFAULT_TIMEOUT = timedelta(minutes=10)

_C = torch._C._distributed_c10d
_REDUCTIONS = {
    _C.ReduceOp.SUM: "sum",
    _C.ReduceOp.AVG: "avg",
    _C.ReduceOp.PRODUCT: "product",
    _C.ReduceOp.MIN: "min",
    _C.ReduceOp.MAX: "max",
}
_MEMORY_FORMATS = (torch.contiguous_format, torch.channels_last, torch.channels_last_3d)
# The gloo backend, if any, that a process group being made has for CPU tensors.
_cpu_backend = contextvars.ContextVar("cpu_backend", default=None)
# Process groups not yet shut down, so that none outlives the interpreter.
_open_groups = set()


def install():
    """Makes `init_process_group("nccl")`, and torch.distributed's other uses of NCCL, come here."""
    if not dist.is_available() or c10d.is_nccl_available():
        return
    c10d.ProcessGroupNCCL = dist.ProcessGroupNCCL = ProcessGroupNCCL
    c10d._NCCL_AVAILABLE = True
    c10d.default_pg_nccl_timeout = dist.constants.default_pg_nccl_timeout = DEFAULT_TIMEOUT
    torch.cuda.nccl.version = lambda: VERSION
    c10d._new_process_group_helper = _seeing_cpu_backend(c10d._new_process_group_helper)
    atexit.register(_shut_down_all)


def _seeing_cpu_backend(make_group):
    """Lets a group made with "cpu:gloo,cuda:nccl" keep gloo for CPU tensors.

    PyTorch puts a backend that is itself a process group, as this one is, in the place of the group
    and of all its other backends.
    """
    parameters = inspect.signature(make_group)

    @functools.wraps(make_group)
    def wrapper(*args, **kwargs):
        backend = str(parameters.bind(*args, **kwargs).arguments["backend"])
        mixed = "," in backend or ":" in backend
        devices = c10d.BackendConfig(backend).get_device_backend_map() if mixed else {}
        token = _cpu_backend.set(devices.get("cpu"))
        try:
            return make_group(*args, **kwargs)
        finally:
            _cpu_backend.reset(token)

    return wrapper


def _shut_down_all():
    for group in list(_open_groups):
        group.shutdown()


class Options:
    """What `ProcessGroupNCCL.Options` holds. Only the timeout matters here."""

    def __init__(self, is_high_priority_stream=False):
        self.is_high_priority_stream = is_high_priority_stream
        self._timeout = DEFAULT_TIMEOUT
        self.global_ranks_in_group = []
        self.group_name = ""
        self.split_from = None
        self.split_color = 0


class _Communicator:
    def __init__(self, number, device, gloo):
        self.number = number
        self.device = device
        self.gloo = gloo


class _Wait:
    """What a rank waits in: a communicator's creation, or a collective on one."""

    def __init__(
        self, kind, number, device, operation=None, sequence=None, signature=None, message=None
    ):
        self.kind = kind  # "create", "collective", or "failed" with a message
        self.message = message
        self.number = number
        self.device = device
        self.operation = operation
        self.sequence = sequence
        self.signature = signature

    def state(self):
        return json.dumps(vars(self))

    @classmethod
    def parse(cls, text):
        return cls(**json.loads(text))

    def __str__(self):
        if self.kind == "create":
            return f"waits to create communicator #{self.number} (for cuda:{self.device})"
        return (
            f"waits in {self.operation} ({self.signature}), its collective #{self.sequence} on "
            f"communicator #{self.number} (cuda:{self.device})"
        )


class ProcessGroupNCCL(_C.ProcessGroup):
    Options = Options

    # True only so that torch.distributed tells it the device of `init_process_group(device_id=)`.
    supports_splitting = True

    # A process group keeps its name in its backends, and this one has none of them.
    def _set_group_name(self, name):
        self._name = name

    @property
    def group_name(self):
        return self._name

    supports_coalescing = False
    supports_time_estimate = False
    supports_tensor_alloc = False

    def __init__(self, store, rank, size, options=None):
        super().__init__(rank, size)
        self.options = options or Options()
        self._name = ""
        # A group made again under the same name, after the first was destroyed, gets keys anew.
        generation = (store.add("emulated_nccl/instances", 1) - 1) // size
        self._store = dist.PrefixStore(f"emulated_nccl/{generation}/", store)
        self._timeout = self.options._timeout
        self._communicators = {}  # By device index.
        self._created = 0  # The communicators that this rank has taken part in creating.
        self._gloo_groups = []
        self._entered = {}  # By communicator number: how many collectives this rank has entered.
        self._sent = {}
        self._received = {}
        self._processes = {}
        self._closed = False
        self.uid = id(self)
        self._store.set(f"rank/{rank}", f"{socket.gethostname()} {os.getpid()}")
        self._cpu = None
        if cpu_backend := _cpu_backend.get():
            if cpu_backend != "gloo":
                raise ValueError(
                    f"the emulated nccl backend takes only gloo beside it, not {cpu_backend}"
                )
            cpu_store = dist.PrefixStore("cpu/", self._store)
            self._cpu = c10d.ProcessGroupGloo(cpu_store, rank, size, self._timeout)
        _open_groups.add(self)

    # What torch.distributed asks of a process group and of its backend.

    def getBackendName(self):
        return NAME

    def name(self):
        return NAME

    def _get_backend_name(self):
        return NAME

    @property
    def _device_types(self):
        return [torch.device("cpu")] * bool(self._cpu) + [torch.device("cuda")]

    def _get_backend(self, device):
        device = torch.device(device).type
        if device == "cpu" and self._cpu:
            return self._cpu
        if device != "cuda":
            raise RuntimeError(f"No backend type associated with device type {device}")
        return self

    def _emulated_communicators(self):
        """The creation number of this rank's communicator for each device, for tests."""
        return {device: communicator.number for device, communicator in self._communicators.items()}

    def _set_sequence_number_for_group(self):
        pass

    def _get_sequence_number_for_group(self):
        return sum(self._entered.values())

    def _set_default_timeout(self, timeout):
        self._timeout = timeout

    def _add_ephemeral_timeout(self, timeout):
        pass

    def _group_start(self):
        pass

    def _group_end(self):
        pass

    def perform_nocolor_split(self, device):
        pass

    def eager_connect_single_device(self, device):
        # As ProcessGroupNCCL does for a bound device, make its communicator now.
        if device is not None:
            self.bound_device_id = torch.device(device)
            self._communicator("init_process_group", _index(device))

    def abort(self):
        self.shutdown()

    def shutdown(self):
        if self._closed:
            return
        self._closed = True
        _open_groups.discard(self)
        # Destroying a gloo group joins its threads.
        self._communicators.clear()
        self._gloo_groups.clear()
        self._cpu = None
        # The store may be gone before this process.
        with contextlib.suppress(RuntimeError):
            self._store.set(f"left/{self.rank()}", "1")

    # Collectives.

    def allreduce(self, tensors, opts=None):
        opts = opts or _C.AllreduceOptions()
        tensors = _as_list(tensors)
        return self._reduce("all_reduce", tensors, tensors, opts.reduceOp, _gloo_allreduce)

    def allreduce_coalesced(self, tensors, opts=None):
        opts = opts or _C.AllreduceCoalescedOptions()
        signature = ",".join(_describe(tensor) for tensor in tensors)
        return self._reduce(
            "all_reduce_coalesced",
            tensors,
            tensors,
            opts.reduceOp,
            _gloo_allreduce_coalesced,
            signature,
        )

    def broadcast(self, tensors, opts=None):
        opts = opts or _C.BroadcastOptions()
        tensors = _as_list(tensors)

        def run(gloo, hosts):
            options = _C.BroadcastOptions()
            options.rootRank, options.rootTensor = opts.rootRank, opts.rootTensor
            return gloo.broadcast(hosts, options)

        signature = f"{_inputs(tensors)}, root {opts.rootRank}"
        return self._run("broadcast", tensors, tensors, run, signature)

    def reduce(self, tensors, opts=None):
        opts = opts or _C.ReduceOptions()
        tensors = _as_list(tensors)

        def run(gloo, hosts, reduce_op):
            options = _C.ReduceOptions()
            options.reduceOp, options.rootRank = reduce_op, opts.rootRank
            options.rootTensor = opts.rootTensor
            return gloo.reduce(hosts, options)

        results = tensors if self.rank() == opts.rootRank else []
        return self._reduce("reduce", tensors, results, opts.reduceOp, run, root=opts.rootRank)

    def allgather(self, output_tensors, input_tensors, opts=None):
        def run(gloo, hosts):
            count = len(input_tensors)
            outputs = [hosts[count:]]
            return gloo.allgather(outputs, hosts[:count], _C.AllgatherOptions())

        flat = [tensor for outputs in output_tensors for tensor in outputs]
        return self._run(
            "all_gather", list(input_tensors) + flat, output_tensors, run, _inputs(input_tensors)
        )

    def _allgather_base(self, output, input, opts=None):
        # NCCL reads both as flat buffers, whatever their shapes; gloo splits the output's first
        # dimension into the ranks' parts.
        def run(gloo, hosts):
            return gloo._allgather_base(hosts[1].view(-1), hosts[0].view(-1), _C.AllgatherOptions())

        return self._run("all_gather_into_tensor", [input, output], [output], run, _inputs([input]))

    def reduce_scatter(self, output_tensors, input_tensors, opts=None):
        opts = opts or _C.ReduceScatterOptions()
        count = len(output_tensors)

        def run(gloo, hosts, reduce_op):
            options = _C.ReduceScatterOptions()
            options.reduceOp = reduce_op
            inputs = [hosts[count:]]
            return gloo.reduce_scatter(hosts[:count], inputs, options)

        flat = [tensor for inputs in input_tensors for tensor in inputs]
        return self._reduce(
            "reduce_scatter",
            list(output_tensors) + flat,
            output_tensors,
            opts.reduceOp,
            run,
            _inputs(output_tensors),
        )

    def _reduce_scatter_base(self, output, input, opts=None):
        opts = opts or _C.ReduceScatterOptions()

        def run(gloo, hosts, reduce_op):
            options = _C.ReduceScatterOptions()
            options.reduceOp = reduce_op
            return gloo._reduce_scatter_base(hosts[0].view(-1), hosts[1].view(-1), options)

        return self._reduce(
            "reduce_scatter_tensor",
            [output, input],
            [output],
            opts.reduceOp,
            run,
            _inputs([output]),
        )

    def gather(self, output_tensors, input_tensors, opts=None):
        opts = opts or _C.GatherOptions()
        count = len(input_tensors)

        def run(gloo, hosts):
            options = _C.GatherOptions()
            options.rootRank = opts.rootRank
            outputs = [hosts[count:]] if output_tensors else []
            return gloo.gather(outputs, hosts[:count], options)

        flat = [tensor for outputs in output_tensors for tensor in outputs]
        signature = f"{_inputs(input_tensors)}, root {opts.rootRank}"
        return self._run("gather", list(input_tensors) + flat, output_tensors, run, signature)

    def scatter(self, output_tensors, input_tensors, opts=None):
        opts = opts or _C.ScatterOptions()
        count = len(output_tensors)

        def run(gloo, hosts):
            options = _C.ScatterOptions()
            options.rootRank = opts.rootRank
            inputs = [hosts[count:]] if input_tensors else []
            return gloo.scatter(hosts[:count], inputs, options)

        flat = [tensor for inputs in input_tensors for tensor in inputs]
        signature = f"{_inputs(output_tensors)}, root {opts.rootRank}"
        return self._run("scatter", list(output_tensors) + flat, output_tensors, run, signature)

    def alltoall_base(self, output, input, output_split_sizes, input_split_sizes, opts=None):
        def run(gloo, hosts):
            return gloo.alltoall_base(
                hosts[1], hosts[0], output_split_sizes, input_split_sizes, _C.AllToAllOptions()
            )

        signature = str(input.dtype).removeprefix("torch.")
        return self._run("all_to_all_single", [input, output], [output], run, signature)

    def barrier(self, opts=None):
        if self._cpu and opts is not None and opts.device is not None and opts.device.type == "cpu":
            return self._cpu.barrier(opts)
        device = None
        if opts is not None and opts.device_ids:
            device = opts.device_ids[0]
        elif self.bound_device_id is not None:
            device = self.bound_device_id.index
        if device is None:
            device = torch.cuda.current_device()
        tensor = torch.zeros(1, device=torch.device("cuda", device))
        self._run("barrier", [tensor], [tensor], _gloo_allreduce_sum, _inputs([tensor]))
        return _done([])

    def monitored_barrier(self, opts=None):
        raise RuntimeError("monitored_barrier is only implemented for the gloo backend")

    def allgather_coalesced(self, output_lists, input_tensors, opts=None):
        for outputs, tensor in zip(output_lists, input_tensors, strict=True):
            self.allgather([outputs], [tensor])
        return _done(output_lists)

    def all_gather_single_coalesced(self, outputs, inputs, opts=None):
        for output, tensor in zip(outputs, inputs, strict=True):
            self._allgather_base(output, tensor)
        return _done(outputs)

    def reduce_scatter_single_coalesced(self, outputs, inputs, opts=None):
        for output, tensor in zip(outputs, inputs, strict=True):
            self._reduce_scatter_base(output, tensor, opts)
        return _done(outputs)

    def alltoall(self, output_tensors, input_tensors, opts=None):
        raise RuntimeError("alltoall of tensor lists is not supported by the emulated nccl backend")

    # Collectives run as they are called, so there is nothing to coalesce.

    def _start_coalescing(self, device):
        pass

    def _end_coalescing(self, device):
        return _done([])

    # The names under which torch.distributed calls some of the above.

    def all_gather_single(self, output, input, opts=None):
        return self._allgather_base(output, input, opts)

    def reduce_scatter_single(self, output, input, opts=None):
        return self._reduce_scatter_base(output, input, opts)

    def all_to_all_single(self, output, input, output_split_sizes, input_split_sizes, opts=None):
        return self.alltoall_base(output, input, output_split_sizes, input_split_sizes, opts)

    # Point to point, through the store. It takes no communicator, as NCCL's own takes one of two
    # ranks and never counts it among the others.

    def send(self, tensors, dst, tag=0):
        [tensor] = self._check("send", _as_list(tensors))
        # NCCL pairs sends with receives by their order alone, whatever their tags.
        number = self._sent.get(dst, 0)
        self._sent[dst] = number + 1
        data = tensor.detach().cpu().reshape(-1).view(torch.uint8).numpy().tobytes()
        self._store.set(f"p2p/{self.rank()}/{dst}/{number}", data)
        return _done(tensors)

    def recv(self, tensors, src, tag=0):
        [tensor] = self._check("recv", _as_list(tensors))
        number = self._received.get(src, 0)
        key = f"p2p/{src}/{self.rank()}/{number}"
        self._wait_for(lambda: self._store.check([key]), lambda: self._check_peer(src))
        self._received[src] = number + 1
        data = bytearray(self._store.get(key))
        self._store.delete_key(key)
        host = torch.frombuffer(data, dtype=torch.uint8) if data else torch.empty(0, torch.uint8)
        tensor.copy_(host.view(tensor.dtype).view(tensor.shape))
        return _done(tensors)

    def recv_anysource(self, tensors, tag=0):
        raise RuntimeError("NCCL does not support receiving from any source")

    # How a collective runs.

    def _reduce(self, operation, tensors, outputs, reduce_op, run, signature=None, **kwargs):
        reduce_op = getattr(reduce_op, "op", reduce_op)
        name = _REDUCTIONS.get(reduce_op)
        if name is None:
            raise ValueError(f"Cannot use ReduceOp.{reduce_op.name} with NCCL")
        average = name == "avg"
        gloo_op = _C.ReduceOp.SUM if average else reduce_op

        def reduced(gloo, hosts):
            return run(gloo, hosts, gloo_op)

        work = self._run(operation, tensors, outputs, reduced, signature or _inputs(tensors))
        if average:
            divided = outputs if kwargs.get("root") in (None, self.rank()) else []
            for tensor in _flatten(divided):
                exact = tensor.is_floating_point() or tensor.is_complex()
                tensor.div_(self.size(), rounding_mode=None if exact else "trunc")
        return work

    def _run(self, operation, tensors, outputs, run, signature):
        tensors = self._check(operation, tensors)
        device = tensors[0].device.index if tensors else torch.cuda.current_device()
        communicator = self._communicator(operation, device)
        self._enter(communicator, operation, signature)
        hosts = [tensor.detach().cpu() for tensor in tensors]
        work = run(communicator.gloo, hosts)
        work.wait()
        # Gloo works in its inputs too; NCCL writes only what a collective gives back.
        written = {id(tensor) for tensor in _flatten(outputs)}
        for tensor, host in zip(tensors, hosts, strict=True):
            if id(tensor) in written:
                tensor.detach().copy_(host)
        return _done(outputs)

    def _check(self, operation, tensors):
        tensors = list(tensors)
        for tensor in tensors:
            if not isinstance(tensor, torch.Tensor):
                raise TypeError(f"{operation} takes tensors, not {type(tensor).__name__}")
            if tensor.device.type != "cuda":
                raise RuntimeError(
                    f"No backend type associated with device type {tensor.device.type}: the nccl "
                    f"backend takes only CUDA tensors, and {operation} was given one on "
                    f"{tensor.device}"
                )
            if tensor.layout != torch.strided:
                raise RuntimeError(f"{operation}: NCCL takes only dense tensors")
            if not any(tensor.is_contiguous(memory_format=f) for f in _MEMORY_FORMATS):
                raise ValueError(f"{operation}: Tensors must be contiguous")
        devices = sorted({str(tensor.device) for tensor in tensors})
        if len(devices) > 1:
            raise ValueError(
                f"{operation}: Tensors must be on a single GPU device, not on {', '.join(devices)}"
            )
        return tensors

    def _communicator(self, operation, device):
        """This rank's communicator for a device, which all ranks create together at first use."""
        if self._closed:
            raise RuntimeError("the process group has been destroyed")
        bound = getattr(self, "bound_device_id", None)
        if bound is not None and _index(bound) != device:
            raise dist.DistBackendError(
                f"NCCL error in {operation}: invalid usage: Attempt to perform collective on "
                f"tensor not on device passed to init_process_group ({bound}, not cuda:{device})"
            )
        if device in self._communicators:
            return self._communicators[device]
        number = self._created
        uuid = str(torch.cuda.get_device_properties(device).uuid)
        prefix = f"create/{number}"
        self._store.set(f"{prefix}/{self.rank()}", json.dumps([device, uuid]))
        self._publish(_Wait("create", number, device))
        self._store.add(f"{prefix}/arrived", 1)
        self._await_arrivals(f"{prefix}/arrived", _Wait("create", number, device))
        self._created = number + 1
        members = [json.loads(self._store.get(f"{prefix}/{rank}")) for rank in range(self.size())]
        if self.rank() == 0 and number > 0:
            self._store.delete_key(f"create/{number - 1}/arrived")
        by_gpu = {}
        for rank, (index, gpu) in enumerate(members):
            if gpu in by_gpu:
                first = by_gpu[gpu]
                raise dist.DistBackendError(
                    f"NCCL error in {operation}: invalid usage: Duplicate GPU detected: rank "
                    f"{first} (cuda:{members[first][0]}) and rank {rank} (cuda:{index}) are both "
                    f"on GPU-{gpu}, in communicator #{number}. Each rank of a communicator needs "
                    f"a GPU of its own."
                )
            by_gpu[gpu] = rank
        gloo = c10d.ProcessGroupGloo(
            dist.PrefixStore(f"gloo/{number}/", self._store),
            self.rank(),
            self.size(),
            self._timeout,
        )
        self._gloo_groups.append(gloo)
        self._entered[number] = 0
        self._communicators[device] = communicator = _Communicator(number, device, gloo)
        return communicator

    def _enter(self, communicator, operation, signature):
        """Returns when every rank has entered this collective, which then cannot wait long."""
        number, sequence = communicator.number, self._entered[communicator.number]
        waiting = _Wait("collective", number, communicator.device, operation, sequence, signature)
        self._publish(waiting)
        # Ranks that call different collectives count apart, and so never all arrive.
        key = f"collective/{number}/{sequence}/{signature}"
        self._store.add(key, 1)
        self._await_arrivals(key, waiting)
        self._entered[number] = sequence + 1
        # Every rank has now left the previous collective's wait.
        previous = getattr(communicator, "previous_key", None)
        if self.rank() == 0 and previous:
            self._store.delete_key(previous)
        communicator.previous_key = key

    def _publish(self, waiting):
        self._store.set(f"state/{self.rank()}", waiting.state())

    def _await_arrivals(self, key, waiting):
        size = self.size()
        self._wait_for(lambda: self._store.add(key, 0) >= size, lambda: self._check_peers(waiting))

    def _wait_for(self, is_over, check):
        deadline = time.monotonic() + self._timeout.total_seconds()
        next_check = time.monotonic() + CHECK_SECONDS
        pause = POLL_SECONDS / 16
        while not is_over():
            now = time.monotonic()
            if now >= next_check:
                check()
                next_check = now + CHECK_SECONDS
            if now >= deadline:
                raise dist.DistBackendError(
                    f"rank {self.rank()} waited longer than the process group's timeout of "
                    f"{self._timeout} for its peers"
                )
            time.sleep(pause)
            pause = min(2 * pause, POLL_SECONDS)

    def _check_peers(self, waiting):
        """Raises if a peer waits in something that needs this rank, which waits for the peer."""
        for peer in range(self.size()):
            if peer != self.rank():
                self._check_peer(peer, waiting)

    def _check_peer(self, peer, waiting=None):
        key = f"state/{peer}"
        other = _Wait.parse(self._store.get(key)) if self._store.check([key]) else None
        if other and other.kind == "failed":
            raise dist.DistBackendError(f"rank {peer} failed: {other.message}")
        self._check_alive(peer)
        if other is None or waiting is None:
            return
        if other.kind == "collective":
            if waiting.kind == "collective" and other.number == waiting.number:
                if other.sequence == waiting.sequence and other.signature != waiting.signature:
                    self._fail("collectives", waiting, peer, other, "hang or corrupt data")
                return
            # A collective that this rank has been through, on another communicator, is ending.
            if other.sequence < self._entered.get(other.number, 0):
                return
        elif waiting.kind == "create" and other.number == waiting.number:
            return
        elif other.number < self._created:
            return  # A creation that this rank has been through is ending.
        self._fail("communicators", waiting, peer, other, "hang")

    def _fail(self, what, waiting, peer, other, outcome):
        message = (
            f"The ranks' NCCL {what} do not match, and real NCCL would {outcome} here: rank "
            f"{self.rank()} {waiting}, while rank {peer} {other}."
        )
        # The peer may see this before it sees the mismatch itself.
        self._publish(_Wait("failed", None, None, message=message))
        raise dist.DistBackendError(message)

    def _check_alive(self, peer):
        if self._store.check([f"left/{peer}"]):
            raise dist.DistBackendError(
                f"rank {peer} has destroyed its process group or exited, and rank {self.rank()} "
                f"waits for it: real NCCL would hang here"
            )
        if peer not in self._processes:
            key = f"rank/{peer}"
            if not self._store.check([key]):
                return
            host, pid = self._store.get(key).decode().split()
            self._processes[peer] = int(pid) if host == socket.gethostname() else None
        pid = self._processes[peer]
        if pid is not None and not _is_running(pid):
            raise dist.DistBackendError(
                f"rank {peer} (process {pid}) has exited, and rank {self.rank()} waits for it: "
                f"real NCCL would hang here"
            )


def _cpu_to_gloo(method):
    """Hands a collective on CPU tensors to the group's gloo backend, if it has one."""

    @functools.wraps(method)
    def call(self, *args):
        if self._cpu and _first_device(args) == torch.device("cpu"):
            while args and args[-1] is None:
                args = args[:-1]
            return getattr(self._cpu, method.__name__)(*args)
        return method(self, *args)

    return call


def _first_device(arguments):
    for argument in arguments:
        if isinstance(argument, torch.Tensor):
            return argument.device
        if isinstance(argument, (list, tuple)) and (device := _first_device(argument)):
            return device
    return None


_ON_CPU_TOO = (
    *("allreduce", "allreduce_coalesced", "broadcast", "reduce", "allgather", "_allgather_base"),
    *("reduce_scatter", "_reduce_scatter_base", "gather", "scatter", "alltoall_base", "send"),
    *("recv", "allgather_coalesced"),
)
for _name in _ON_CPU_TOO:
    setattr(ProcessGroupNCCL, _name, _cpu_to_gloo(getattr(ProcessGroupNCCL, _name)))


def _gloo_allreduce(gloo, hosts, reduce_op):
    options = _C.AllreduceOptions()
    options.reduceOp = reduce_op
    return gloo.allreduce(hosts, options)


def _gloo_allreduce_sum(gloo, hosts):
    return _gloo_allreduce(gloo, hosts, _C.ReduceOp.SUM)


def _gloo_allreduce_coalesced(gloo, hosts, reduce_op):
    options = _C.AllreduceCoalescedOptions()
    options.reduceOp = reduce_op
    return gloo.allreduce_coalesced(hosts, options)


def _done(result):
    future = torch.futures.Future()
    future.set_result(result)
    return _C._create_work_from_future(future)


def _as_list(tensors):
    return [tensors] if isinstance(tensors, torch.Tensor) else list(tensors)


def _flatten(tensors):
    for item in tensors:
        if isinstance(item, torch.Tensor):
            yield item
        else:
            yield from _flatten(item)


def _describe(tensor):
    return f"{tensor.numel()} {str(tensor.dtype).removeprefix('torch.')}"


def _inputs(tensors):
    return " + ".join(_describe(tensor) for tensor in tensors)


def _index(device):
    device = torch.device(device)
    return device.index if device.index is not None else torch.cuda.current_device()


def _is_running(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as file:
            state = file.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")
