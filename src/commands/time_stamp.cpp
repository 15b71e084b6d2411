/*
 * Formats the current time through gmtime_r or localtime_r, which fill a local struct instead of a
 * shared static one.
 */
#include "time_stamp.hpp"

#include <ctime>

namespace ferncove {

std::string now_formatted(const char* format, TimeBase base) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (base == TimeBase::Utc) gmtime_r(&now, &tm);
    else localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace ferncove
