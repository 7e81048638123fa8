// The members of protobuf and of grpc outside their public interfaces that we use, one list for
// each library, so that a test can name the one that a new version has changed. Code names them
// through the constants here.
#pragma once

#include <array>

namespace gpu_assigner {

// `name` on what lies at `owner`, a path below the library. Of a class, `name` is on its
// instances; of a function, it is a keyword parameter.
struct PrivateMember {
  const char* owner;
  const char* name;
};

// Below `google.protobuf`. The pure Python runtime needs what generated modules write into the
// descriptors.
namespace protobuf_private {

inline constexpr char kBuilder[] = "builder";
inline constexpr char kBuildMessageAndEnumDescriptors[] = "BuildMessageAndEnumDescriptors";
inline constexpr char kBuildTopDescriptorsAndMessages[] = "BuildTopDescriptorsAndMessages";
inline constexpr char kUseCDescriptors[] = "_USE_C_DESCRIPTORS";
inline constexpr char kLoadedOptions[] = "_loaded_options";
inline constexpr char kSerializedStart[] = "_serialized_start";
inline constexpr char kSerializedEnd[] = "_serialized_end";

inline constexpr std::array<PrivateMember, 7> kMembers = {{
    {"internal", kBuilder},
    {"internal.builder", kBuildMessageAndEnumDescriptors},
    {"internal.builder", kBuildTopDescriptorsAndMessages},
    {"descriptor", kUseCDescriptors},
    {"descriptor.FileDescriptor", kLoadedOptions},
    {"descriptor.Descriptor", kSerializedStart},
    {"descriptor.Descriptor", kSerializedEnd},
}};

}  // namespace protobuf_private

// Below `grpc`. Generated stubs register their methods, which spares the server a lookup by name.
namespace grpc_private {

// The module that holds the next.
inline constexpr char kUtilitiesModule[] = "grpc._utilities";
inline constexpr char kFirstVersionIsLower[] = "first_version_is_lower";
inline constexpr char kRegisteredMethod[] = "_registered_method";

inline constexpr std::array<PrivateMember, 3> kMembers = {{
    {"_utilities", kFirstVersionIsLower},
    // The channel that `insecure_channel` makes, which takes the keyword.
    {"_channel.Channel.unary_unary", kRegisteredMethod},
    {"experimental.unary_unary", kRegisteredMethod},
}};

}  // namespace grpc_private

}  // namespace gpu_assigner
