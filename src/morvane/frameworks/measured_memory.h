// The GPU memory that a job's last phase measured, kept in its checkpoint directory beside the
// framework's checkpoint, so that no variable of the program can take its name. In restart mode
// each phase is a new process, which would otherwise ask for a GPU with no measurement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::measured_memory {

// Replaces the directory's figure, or removes it when there is none. Raises OSError.
void save(const std::string& directory, std::optional<std::int64_t> bytes);

// None when the directory holds no readable figure.
std::optional<std::int64_t> load(const std::string& directory);

}  // namespace morvane::measured_memory
