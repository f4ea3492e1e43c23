#pragma once
// The start-up sequence: reads the command line and settings, opens the
// process's resources and serves until stopped from outside.

#include <expected>

#include "runtime.hpp"
#include "startup_error.hpp"

namespace zarnic {

// Runs the start-up sequence on the calling (main) thread, with `runtime`
// for the tasks it starts. Returns only when a step fails, or when every
// step that exists so far has run.
std::expected<void, StartupError> run(Runtime& runtime, int argc, const char* const* argv);

}  // namespace zarnic
