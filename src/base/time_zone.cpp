#include "base/time_zone.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace ferncove {

void pin_time_zone() {
    if (std::getenv("TZ")) return;
    char target[4096];
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n <= 0) return;
    std::string_view path(target, static_cast<std::size_t>(n));
    constexpr std::string_view kZoneFolder = "zoneinfo/";
    const auto at = path.rfind(kZoneFolder);
    if (at == std::string_view::npos || at + kZoneFolder.size() == path.size()) return;
    target[n] = '\0';
    ::setenv("TZ", target + at + kZoneFolder.size(), 0);
}

}  // namespace ferncove
