// gpu_assigner.proto.nolwen: the protocol's message classes and enumerations.

#include "gpu_assigner/proto/private_members.h"
#include "gpu_assigner/proto/protocol.h"
#include "interop/interop.h"

namespace gpu_assigner {
namespace {

using namespace interop;
namespace hidden = protobuf_private;

// `google.protobuf.runtime_version`.
struct RuntimeVersion : View {
  using View::View;
  // Raises if the runtime cannot load messages made for this version.
  void require(const int (&version)[3], const char* file) const {
    // The three numbers go in as major, minor and patch, in that order. The file name serves the
    // text of the error.
    call("ValidateProtobufRuntimeVersion", get("Domain")["PUBLIC"], version[0], version[1],
         version[2], "", file);
  }
};

// `google.protobuf.descriptor_pool` or `google.protobuf.symbol_database`.
struct DefaultHolder : View {
  using View::View;
  // One view does for both modules because each offers a Default function. It returns the instance
  // that the whole process shares, so what is registered there is visible to other generated
  // modules too.
  nb::object default_instance() const { return call("Default"); }
};

// A `DescriptorPool`.
struct DescriptorPool : View {
  using View::View;
  // Returns the file's descriptor, from which the message classes are then built.
  nb::object add_serialized_file(const nb::bytes& encoded) const {
    return call("AddSerializedFile", encoded);
  }
};

// `google.protobuf.internal.builder`, as generated modules call it.
struct Builder : View {
  using View::View;
  // Both calls write into names: the first adds the descriptors, the second the message classes
  // and enumerations, which report the given module as their own. Passing a module's own dict is
  // what turns them into its attributes.
  void build(nb::handle file, const char* module, nb::handle names) const {
    call(hidden::kBuildMessageAndEnumDescriptors, file, names);
    call(hidden::kBuildTopDescriptorsAndMessages, file, module, names);
  }
};

// `google.protobuf.descriptor`.
struct DescriptorModule : View {
  using View::View;
  bool uses_c_descriptors() const { return truth(get(hidden::kUseCDescriptors)); }
};

// A descriptor of the pure Python runtime.
struct Descriptor : View {
  using View::View;
  void clear_loaded_options() const { set(hidden::kLoadedOptions, nb::none()); }
  void set_extent(const protocol::Extent& extent) const {
    set(hidden::kSerializedStart, extent.start);
    set(hidden::kSerializedEnd, extent.end);
  }
};

// The size is passed along with the data because the encoding is binary and may hold zero bytes,
// at which a C string would end.
nb::object register_descriptor() {
  const nb::bytes encoded(protocol::kDescriptor.data(), protocol::kDescriptor.size());
  const auto pool = global<DefaultHolder>("_descriptor_pool").default_instance();
  return DescriptorPool(pool).add_serialized_file(encoded);
}

// The pure Python runtime cuts each descriptor's own encoding out of the file's.
void record_extents(const Descriptor& file, const Dict<>& names) {
  // With None here, the runtime parses the file's options from their encoded form when they are
  // asked for.
  file.clear_loaded_options();
  // Each extent is half open: a start of 20 and an end of 50 stand for bytes 20 to 49 of the
  // file's encoding. The descriptors are looked up by name, so Builder::build must have filled
  // names first.
  for (const protocol::Extent& extent : protocol::kExtents) {
    Descriptor(names.at(nb::str(extent.descriptor))).set_extent(extent);
  }
}

}  // namespace

// The order matters: global finds only what an earlier line has bound, so each module is bound
// before a view of it is asked for.
INTEROP_MODULE(nolwen, m) {
  m.constant("_descriptor", import_from("google.protobuf", "descriptor"));
  m.constant("_descriptor_pool", import_from("google.protobuf", "descriptor_pool"));
  m.constant("_runtime_version", import_from("google.protobuf", "runtime_version"));
  m.constant("_symbol_database", import_from("google.protobuf", "symbol_database"));
  m.constant("_builder", import_from("google.protobuf.internal", hidden::kBuilder));
  // This comes before the descriptor is registered, so that an unsupported runtime fails the
  // import without anything having been added to the shared pool.
  global<RuntimeVersion>("_runtime_version")
      .require(protocol::kProtobufVersion, protocol::kFileName);

  m.constant("_sym_db", global<DefaultHolder>("_symbol_database").default_instance());
  const nb::object descriptor = register_descriptor();
  m.constant("DESCRIPTOR", descriptor);
  const Dict<> names(global("__dict__"));
  m.constant("_globals", names);
  global<Builder>("_builder").build(descriptor, "gpu_assigner.proto.nolwen", names);
  // The C implementation keeps its own descriptors and needs no extents, so this step is for the
  // pure Python runtime alone.
  if (!global<DescriptorModule>("_descriptor").uses_c_descriptors()) {
    record_extents(Descriptor(descriptor), names);
  }
}

}  // namespace gpu_assigner
