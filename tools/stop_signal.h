// Ctrl+C and SIGTERM for the small programs around the bridge (ambe-sim and
// the benchmark's driver): they only set a flag that the program's loops
// check, so the program winds down in order and cleans up after itself.
#pragma once

namespace tools {

// InstallStopHandlers routes SIGINT and SIGTERM to the flag and ignores
// SIGPIPE. The handlers are installed without SA_RESTART, so that a
// blocking call (poll, a write to a full terminal) returns with EINTR and
// its caller sees the flag. Call once, on the main thread, before starting
// any thread.
void InstallStopHandlers();

// StopRequested tells whether SIGINT or SIGTERM has arrived.
bool StopRequested();

}  // namespace tools
