#pragma once
// The current time as text, for the names of folders and files the program keeps aside.
#include <string>

namespace ferncove {

enum class TimeBase { Local, Utc };

// Now, formatted by strftime's format (at most 31 characters of result) in the given time base.
std::string now_formatted(const char* format, TimeBase base);

}  // namespace ferncove
