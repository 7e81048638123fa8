"""Writes the C++ header that holds a .proto file's descriptor and its service's calls.

Usage: embed_protocol.py IMPORT_ROOT PROTO_FILE PYPROJECT HEADER

The oldest grpcio and protobuf that the project requires are the versions that the messages and
the stub are checked against at import, so they are read from the project's dependencies.
"""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

from google.protobuf.descriptor_pb2 import FileDescriptorSet

HEADER = """\
// Generated from {name} by the build.
#pragma once

#include <string_view>

namespace gpu_assigner::protocol {{

struct Extent {{
  const char* descriptor;
  int start;
  int end;
}};

struct Call {{
  const char* name;
  const char* path;
  const char* request;
  const char* reply;
}};

inline constexpr const char* kFileName = "{name}";
inline constexpr const char* kGrpcVersion = "{grpc}";
inline constexpr int kProtobufVersion[] = {{{protobuf}}};
inline constexpr const char* kServiceName = "{service}";
inline constexpr std::string_view kDescriptor("{encoded}", {size});
inline constexpr Extent kExtents[] = {{{extents}}};
inline constexpr Call kCalls[] = {{{calls}}};

}}  // namespace gpu_assigner::protocol
"""


def compile_descriptor(root, proto):
    with tempfile.NamedTemporaryFile() as output:
        options = [f"--proto_path={root}", f"--descriptor_set_out={output.name}"]
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", *options, proto], check=True)
        (file,) = FileDescriptorSet.FromString(output.read()).file
    # protoc spells out the default JSON names in a descriptor set, but not in generated modules.
    for message in file.message_type:
        for field in message.field:
            field.ClearField("json_name")
    return file


def extents(file, encoded):
    for part in [*file.enum_type, *file.message_type, *file.service]:
        body = part.SerializeToString()
        start = encoded.index(body)
        yield f'{{"_{part.name.upper()}", {start}, {start + len(body)}}}'


def calls(service_name, service):
    for method in service.method:
        request, reply = (t.rpartition(".")[2] for t in (method.input_type, method.output_type))
        yield f'{{"{method.name}", "/{service_name}/{method.name}", "{request}", "{reply}"}}'


def oldest_required(pyproject, package):
    """The three parts of the lowest version that the dependencies admit, as in `grpcio>=1.76`."""
    (version,) = re.findall(rf'"{package}>=([0-9.]+)"', Path(pyproject).read_text())
    return [*map(int, version.split(".")), 0, 0][:3]


def main(root, proto, pyproject, header):
    file = compile_descriptor(root, proto)
    encoded = file.SerializeToString()
    (service,) = file.service
    service_name = f"{file.package}.{service.name}"
    Path(header).parent.mkdir(parents=True, exist_ok=True)
    Path(header).write_text(
        HEADER.format(
            name=file.name,
            grpc=".".join(map(str, oldest_required(pyproject, "grpcio"))),
            protobuf=", ".join(map(str, oldest_required(pyproject, "protobuf"))),
            service=service_name,
            encoded="".join(f"\\{byte:03o}" for byte in encoded),
            size=len(encoded),
            extents=",\n    ".join(extents(file, encoded)),
            calls=",\n    ".join(calls(service_name, service)),
        )
    )


if __name__ == "__main__":
    main(*sys.argv[1:])
