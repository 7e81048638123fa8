// gpu_assigner.proto.nolwen: the protocol's message classes and enumerations.

#include "gpu_assigner/proto/protocol.h"
#include "interop/interop.h"

namespace gpu_assigner {
namespace {

using namespace interop;

void require_compatible_runtime() {
  const nb::object runtime = global("_runtime_version");
  const auto [major, minor, patch] = protocol::kProtobufVersion;
  runtime.attr("ValidateProtobufRuntimeVersion")(runtime.attr("Domain").attr("PUBLIC"), major,
                                                 minor, patch, "", protocol::kFileName);
}

nb::object register_descriptor() {
  const nb::bytes encoded(protocol::kDescriptor.data(), protocol::kDescriptor.size());
  return global("_descriptor_pool").attr("Default")().attr("AddSerializedFile")(encoded);
}

void build_classes(nb::handle descriptor, nb::handle names) {
  const nb::object builder = global("_builder");
  builder.attr("BuildMessageAndEnumDescriptors")(descriptor, names);
  builder.attr("BuildTopDescriptorsAndMessages")(descriptor, "gpu_assigner.proto.nolwen", names);
}

// The pure Python runtime cuts each descriptor's own encoding out of the file's.
void record_extents(nb::handle descriptor, nb::handle names) {
  descriptor.attr("_loaded_options") = nb::none();
  for (const protocol::Extent& extent : protocol::kExtents) {
    names[extent.descriptor].attr("_serialized_start") = extent.start;
    names[extent.descriptor].attr("_serialized_end") = extent.end;
  }
}

}  // namespace

INTEROP_MODULE(nolwen, m) {
  m.constant("_descriptor", import_from("google.protobuf", "descriptor"));
  m.constant("_descriptor_pool", import_from("google.protobuf", "descriptor_pool"));
  m.constant("_runtime_version", import_from("google.protobuf", "runtime_version"));
  m.constant("_symbol_database", import_from("google.protobuf", "symbol_database"));
  m.constant("_builder", import_from("google.protobuf.internal", "builder"));
  require_compatible_runtime();

  m.constant("_sym_db", global("_symbol_database").attr("Default")());
  const nb::object descriptor = register_descriptor();
  m.constant("DESCRIPTOR", descriptor);
  const nb::object names = global("__dict__");
  m.constant("_globals", names);
  build_classes(descriptor, names);
  if (!truth(global("_descriptor").attr("_USE_C_DESCRIPTORS"))) record_extents(descriptor, names);
}

}  // namespace gpu_assigner
