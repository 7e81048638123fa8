"""Runs `gpu_assigner_server` as it is, and notes each AllocRequest that reaches it.

Usage: observed_server.py FILE [OPTION...]. Each request is one JSON line in FILE, written before
the server handles it: the job, and the memory hint as [type, bytes] or null.
"""

import json
import sys

import grpc

from gpu_assigner.proto import nolwen as pb2
from gpu_assigner.server import main


class Observer(grpc.ServerInterceptor):
    def __init__(self, path):
        self.path = path

    def intercept_service(self, continuation, details):
        handler = continuation(details)
        if handler is None or not details.method.endswith("/AllocRequest"):
            return handler
        serve = handler.unary_unary

        def observed(request, context):
            hint = request.memory_usage_hint
            if request.HasField("memory_usage_hint"):
                hint = [pb2.MemoryUsageHintType.Name(hint.hint_type), hint.n_bytes]
            else:
                hint = None
            noted = {"job": request.client_info.job_uuid, "hint": hint}
            with open(self.path, "a") as file:
                print(json.dumps(noted), file=file, flush=True)
            return serve(request, context)

        return handler._replace(unary_unary=observed)


path = sys.argv.pop(1)
make_server = grpc.server
grpc.server = lambda *args, **options: make_server(*args, interceptors=[Observer(path)], **options)
sys.exit(main())
