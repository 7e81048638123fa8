// The environment variables through which settings and a job's state reach its processes.
#pragma once

#include <string>
#include <string_view>

namespace morvane::variables {

// Set by the user.
inline constexpr const char* kServer = "KIV_SERVER";
inline constexpr const char* kUseRestart = "KIV_USE_RESTART";
inline constexpr const char* kEnableAuto = "KIV_ENABLE_AUTO";
inline constexpr const char* kWithoutKiv = "KIV_WITHOUT_KIV";
inline constexpr const char* kLogLevel = "KIV_LOG_LEVEL";
inline constexpr const char* kHistoryPath = "KIV_HISTORY_PATH";
inline constexpr const char* kCheckpointsTopdir = "KIV_CHECKPOINTS_TOPDIR";

// Set by the launcher.
inline constexpr const char* kGpuId = "CUDA_VISIBLE_DEVICES";
inline constexpr const char* kJobUuid = "KIV_JOB_UUID";
inline constexpr const char* kJobStatus = "KIV_JOB_STATUS";
inline constexpr const char* kStatusPipe = "KIV_STATUS_PIPE";
inline constexpr const char* kLaunchDirectory = "KIV_LAUNCH_DIRECTORY";
inline constexpr const char* kDistributedBackend = "KIV_DISTRIBUTED_BACKEND";

// An empty variable counts as not set. The result is valid until the environment changes, and
// reading again costs a scan of the environment only when it has changed.
std::string_view read(const char* name, std::string_view fallback = {});

// A path from a setting, made absolute. A relative one starts where the launcher was run, so it
// means the same to every process of the job, wherever that has moved since.
std::string absolute_path(std::string_view path);

}  // namespace morvane::variables
