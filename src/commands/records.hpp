#pragma once
// The records that cross the native side's boundaries, and their JSON forms: compact (answers and
// event payloads) and indented by two spaces (the state file, profile configurations).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_text.hpp"

namespace ferncove {

struct ModRef {
    std::string name;
    std::string version;
    std::string hash;
    std::string file_name;
    bool operator==(const ModRef&) const = default;
};

struct Profile {
    std::string id;
    std::string name;
    std::vector<ModRef> mods;
    bool operator==(const Profile&) const = default;
};

struct AppState {
    std::optional<std::string> active_profile_id;
    std::vector<Profile> profiles;
    std::string backend_url;
    bool operator==(const AppState&) const = default;
};

struct SmapiInfo {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> path;
    bool operator==(const SmapiInfo&) const = default;
};

struct DownloadProgress {
    std::string hash;
    std::uint32_t pct = 0;
};

// Writers. They cannot fail; text is written as UTF-8 with only the JSON escapes we need.
std::string to_compact_json(const ModRef&);
std::string to_compact_json(const Profile&);
std::string to_compact_json(const AppState&);
std::string to_compact_json(const SmapiInfo&);
std::string to_compact_json(const DownloadProgress&);
std::string to_indented_json(const Profile&);
std::string to_indented_json(const AppState&);

// Readers from a parsed value (command arguments). Errors carry no position.
std::expected<AppState, std::string> app_state_from_value(const nlohmann::json&);
std::expected<Profile, std::string> profile_from_value(const nlohmann::json&);
std::expected<ModRef, std::string> mod_ref_from_value(const nlohmann::json&);

// Readers from JSON text (state file, profile configuration): strict, errors end with
// " at line L column C".
std::expected<AppState, std::string> app_state_from_text(std::string_view text);
std::expected<Profile, std::string> profile_from_text(std::string_view text);
// By the same rules, from a text that is one object: the member names, in document order, of the
// object that its top-level member `member` holds (the last such member, when repeated).
std::expected<std::vector<std::string>, std::string> member_names_from_text(std::string_view text,
                                                                           std::string_view member);


// The progress rule: received / announced * 100, clamped to u32, truncated toward zero.
std::uint32_t progress_pct(std::uint64_t received, std::uint64_t announced);

}  // namespace ferncove
