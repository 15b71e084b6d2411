#pragma once
// Display text of a system error, as the page shows it: "No such file or directory (os error 2)".
#include <expected>
#include <string>
#include <system_error>

namespace ferncove {

std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);  // system category → os_error_text(value)
inline std::string last_os_error() { return os_error_text(errno); }
// A failed result carrying the system error err.
inline std::unexpected<std::string> os_fail(int err) { return std::unexpected(os_error_text(err)); }

}  // namespace ferncove
