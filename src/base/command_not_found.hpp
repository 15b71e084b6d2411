#pragma once
// The answer to a call of a name that is no command: the host gives it, the headless runner too.
#include <string>
#include <string_view>

namespace ferncove {

inline std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace ferncove
