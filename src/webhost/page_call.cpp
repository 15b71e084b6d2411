#include "page_call.hpp"

#include <algorithm>

#include "facility.hpp"

#include "commands/records.hpp"

namespace ferncove::webhost {

namespace {
std::string quote(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Reply reply_ok(std::string json) { return Reply{true, std::move(json)}; }
Reply reply_error(std::string_view text) { return Reply{false, quote(text)}; }

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {
// The deepest nesting of brackets outside strings, counted without recursion; stops once past
// the limit.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size() && deepest <= kMaxCallDepth; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}
}  // namespace

std::expected<nlohmann::json, std::string> parse_call_arguments(std::string_view text) {
    if (nesting(text) > kMaxCallDepth)
        return std::unexpected("malformed call: the arguments are nested deeper than " +
                               std::to_string(kMaxCallDepth) + " levels");
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("malformed call: the arguments are not JSON");
    return parsed;
}

std::string not_offered_text(std::string_view key) {
    return "Command " + std::string(key) + " is not supported by this host";
}

std::string bytes_json(const Bytes& b) {
    std::string s;
    s.reserve(b.size() * 4 + 2);
    s += '[';
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ',';
        auto v = b[i];
        int n = 0;
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
        s.append(buf, n);
    }
    s += ']';
    return s;
}


std::string FacilityArgs::error(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

const nlohmann::json* FacilityArgs::find(std::string_view key) const {
    const auto* j = std::get_if<nlohmann::json>(&args_);
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

std::expected<const nlohmann::json*, std::string> FacilityArgs::value(std::string_view key) const {
    if (std::holds_alternative<Bytes>(args_))
        return std::unexpected(error(key, "command " + std::string(command_) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
    const auto* v = find(key);
    if (!v)
        return std::unexpected(
            error(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    return v;
}

std::expected<std::string, std::string> FacilityArgs::text(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(error(key, "invalid type: " + describe_value(**v) + ", expected a string"));
    return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> FacilityArgs::optional_text(std::string_view key) const {
    const auto* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(error(key, "invalid type: " + describe_value(*v) + ", expected a string"));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::uint64_t, std::string> FacilityArgs::uint(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if ((*v)->is_number_unsigned()) return (*v)->get<std::uint64_t>();
    if ((*v)->is_number_integer() && (*v)->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>((*v)->get<std::int64_t>());
    if ((*v)->is_number_integer())
        return std::unexpected(error(key, "invalid value: " + describe_value(**v) + ", expected u64"));
    return std::unexpected(error(key, "invalid type: " + describe_value(**v) + ", expected u64"));
}

std::expected<Bytes, std::string> FacilityArgs::bytes(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_array()) return std::unexpected(error(key, "invalid type: " + describe_value(**v) + ", expected a sequence"));
    Bytes out;
    out.reserve((*v)->size());
    for (const auto& e : **v) {
        if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
        else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255)
            out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        else if (e.is_number_integer())
            return std::unexpected(error(key, "invalid value: " + describe_value(e) + ", expected u8"));
        else
            return std::unexpected(error(key, "invalid type: " + describe_value(e) + ", expected u8"));
    }
    return out;
}

}  // namespace ferncove::webhost
