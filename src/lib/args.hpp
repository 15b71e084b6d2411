#pragma once
// Decoding of one command's arguments, key by key in the command's order: the shared reader, plus
// the program's records. Every failure is the argument error
// "invalid args `{key}` for command `{command}`: {reason}".
#include <expected>
#include <string>
#include <string_view>

#include "base/call_args.hpp"
#include "commands/records.hpp"
#include "dispatch.hpp"

namespace ferncove {

class Args : public ArgReader {
public:
    using ArgReader::ArgReader;

    std::expected<AppState, std::string> app_state(std::string_view key) const;
    std::expected<ModRef, std::string> mod_ref(std::string_view key) const;
};

}  // namespace ferncove
