#pragma once
// Start-up and shutdown of the program.

namespace ferncove {

// Puts the host together (five facilities, the command dispatcher, the application context built
// on its own thread) and runs the main window until it is closed. Does not return: the process
// ends with 0 after a close, 1 when the main context cannot be acquired, 101 after a start-up
// failure (with a report on standard error).
[[noreturn]] void run();

}  // namespace ferncove
