#include "base/call_args.hpp"

#include "base/json_text.hpp"

namespace ferncove {

namespace {
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return "invalid type: " + describe_value(v) + ", expected " + std::string(expected);
}
}  // namespace

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
    const auto* j = std::get_if<nlohmann::json>(&args_);
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

std::expected<const nlohmann::json*, std::string> ArgReader::value(std::string_view key) const {
    if (std::holds_alternative<Bytes>(args_))
        return std::unexpected(error(key, "command " + std::string(command_) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
    const auto* v = find(key);
    if (!v)
        return std::unexpected(
            error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    return v;
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(error(key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(std::string_view key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(error(key, invalid_type(*v, "a string")));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::uint64_t, std::string> ArgReader::uint(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    const auto& n = **v;
    if (n.is_number_unsigned()) return n.get<std::uint64_t>();
    if (n.is_number_integer() && n.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(n.get<std::int64_t>());
    if (n.is_number_integer()) return std::unexpected(error(key, "invalid value: " + describe_value(n) + ", expected u64"));
    return std::unexpected(error(key, invalid_type(n, "u64")));
}

std::expected<Bytes, std::string> ArgReader::bytes(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    const auto& arr = **v;
    if (!arr.is_array()) return std::unexpected(error(key, invalid_type(arr, "a sequence")));
    Bytes out;
    out.reserve(arr.size());
    for (const auto& e : arr) {
        if (!e.is_number_unsigned() && !e.is_number_integer()) return std::unexpected(error(key, invalid_type(e, "u8")));
        const bool fits = e.is_number_unsigned() ? e.get<std::uint64_t>() <= 255
                                                 : e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
        if (!fits) return std::unexpected(error(key, "invalid value: " + describe_value(e) + ", expected u8"));
        out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return out;
}

}  // namespace ferncove
