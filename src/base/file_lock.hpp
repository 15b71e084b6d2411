#pragma once
// Advisory whole-file locks (flock): waiting for one, trying one, and opening a lock file safely.
#include <expected>
#include <filesystem>

#include "base/unique_fd.hpp"

namespace ferncove {

// Waits for the lock `how` (LOCK_EX or LOCK_SH) on fd, again after a signal. False, with errno set,
// on any other failure.
bool flock_waiting(int fd, int how);

// Takes fd's exclusive lock only when nobody holds it now.
bool flock_if_free(int fd);

// Opens (creating it) the lock file at `file` with `access` (O_RDONLY or O_RDWR), without blocking
// or following a link: a pipe in its place would hold the caller at the open, and a folder or a
// link would let it run unlocked. Fails with the open's errno, or with 0 when what opened is not a
// regular file.
std::expected<Fd, int> open_lock_file(const std::filesystem::path& file, int access);

}  // namespace ferncove
