// The job at the GPU assigner: registering it, and every way of ending it.
#pragma once

#include "gpu_assigner/client.h"
#include "morvane/launcher/child.h"

namespace morvane::launcher {

using gpu_assigner::Client;

// Returns the job's UUID, which it also exports, and its client.
std::pair<nb::object, Client> register_job(nb::handle job_environment);

// The job's checkpoint directory, as the settings give it: neither made nor checked.
std::string checkpoints_directory();

enum class Checkpoints : std::uint8_t { kRemove, kKeep };

// Gives the GPUs back and deletes the job; nothing of the job may be running. Every step is tried,
// but the deletion when the server did not answer the release, and a failure is reported on
// standard error. Returns whether all succeeded.
bool end_job(const Client& client, Checkpoints checkpoints);

// Stops the child and whatever it leaves behind.
void stop_program(const Child& child);

// Makes the handler for SIGINT and SIGTERM, which ends the job and the launcher.
nb::object make_signal_handler(const Client& client, const nb::object& child_or_none);

}  // namespace morvane::launcher
