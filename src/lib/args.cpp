#include "args.hpp"

namespace ferncove {

namespace {
// A record read from the value under key; its reader's text becomes the argument error.
template <class Record, class Read>
std::expected<Record, std::string> record(const Args& args, std::string_view key, Read read) {
    auto v = args.value(key);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return std::unexpected(args.error(key, r.error()));
    return std::move(*r);
}
}  // namespace

std::expected<AppState, std::string> Args::app_state(std::string_view key) const {
    return record<AppState>(*this, key, app_state_from_value);
}

std::expected<ModRef, std::string> Args::mod_ref(std::string_view key) const {
    return record<ModRef>(*this, key, mod_ref_from_value);
}

}  // namespace ferncove
