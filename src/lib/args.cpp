/*
 * Decodes the values of one command's payload by key and reports failures as one kind of
 * argument-error string. The getters fetch the value through lookup, check its JSON type or hand
 * it to a record decoder, and let error add the key and command name to the reason. The payload is
 * only read.
 */
#include "args.hpp"

namespace ferncove {

namespace {
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}
}  // namespace

std::string Args::error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

// The pointer leads into the payload and is valid only as long as that lives. The error is already
// complete, so the getters pass it on without wrapping it again.
std::expected<const nlohmann::json*, std::string> Args::lookup(std::string_view key) const {
    if (std::holds_alternative<RawBytes>(payload_))
        return std::unexpected(error(key, "command " + std::string(command_) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
    const auto& v = std::get<nlohmann::json>(payload_);
    // JSON that is not an object, such as an array, ends in the missing-key error too.
    if (v.is_object()) {
        if (auto it = v.find(key); it != v.end()) return &*it;
    }
    return std::unexpected(
        error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(error(key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

std::expected<RawBytes, std::string> Args::bytes(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    const auto& arr = **v;
    if (!arr.is_array()) return std::unexpected(error(key, invalid_type(arr, "a sequence")));
    RawBytes out;
    out.reserve(arr.size());
    for (const auto& e : arr) {
        if (e.is_number_unsigned() || e.is_number_integer()) {
            // Unsigned values are compared as such, because one above the int64 range could turn
            // negative when read as signed. 256 and -1 give "invalid value", while 1.5 is no
            // integer and gives a type error.
            const bool fits = e.is_number_unsigned() ? e.get<std::uint64_t>() <= 255
                                                     : e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
            if (!fits) return std::unexpected(error(key, "invalid value: " + describe_value(e) + ", expected u8"));
            out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        } else {
            return std::unexpected(error(key, invalid_type(e, "u8")));
        }
    }
    return out;
}

std::expected<AppState, std::string> Args::app_state(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    auto r = app_state_from_value(**v);
    // The decoder's reason names neither key nor command, so it is wrapped here.
    if (!r) return std::unexpected(error(key, r.error()));
    return std::move(*r);
}

std::expected<ModRef, std::string> Args::mod_ref(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    auto r = mod_ref_from_value(**v);
    if (!r) return std::unexpected(error(key, r.error()));
    return std::move(*r);
}

}  // namespace ferncove
