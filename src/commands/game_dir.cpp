/*
 * Finds the game by testing fixed places under the home directory and turns the resulting paths
 * into text for the commands. Nothing is cached, so each game query repeats the home lookup and
 * the existence tests. The commands differ in what a path that is not UTF-8 gives: null for the
 * game folder they create, replacement characters for the one they only name, and an error for a
 * profile's folder.
 */
#include "game_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "create_dir.hpp"
#include "state.hpp"
#include "base/utf8.hpp"
#include "base/file_status.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

// HOME when set and not empty, else the user database's home when not empty.
std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no size to suggest; 16384 bytes is then the starting size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

// Length of the valid UTF-8 sequence starting at s[i], or the number of bytes (at least 1) that
// make up the maximal invalid prefix, negated.
int utf8_step(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    int need;
    // lo and hi bound the next continuation byte. Only the first one is ever narrowed, which shuts
    // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); the loop then
    // restores the full range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else return -1;
    int got = 1;
    for (int k = 0; k < need; ++k) {
        // For a text ending in E2 82, need is 2 and 82 is accepted, so got is 2 when the text runs
        // out and -2 is returned: one replacement for both bytes. In E0 80, 80 is below A0, so -1
        // is returned and 80 is judged anew on its own.
        if (i + got >= s.size()) return -got;
        const auto c = static_cast<unsigned char>(s[i + got]);
        if (c < lo || c > hi) return -got;
        lo = 0x80, hi = 0xBF;
        ++got;
    }
    return got;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const int n = utf8_step(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::optional<std::string> path_text_strict(const fs::path& p) {
    if (!valid_utf8(p.native())) return std::nullopt;
    return p.native();
}

std::string path_text_lossy(const fs::path& p) { return utf8_lossy(p.native()); }

std::optional<fs::path> stardew_default_install_path_in(const fs::path& home) {
    for (const char* rel : {".steam/steam/steamapps/common/Stardew Valley",
                            ".local/share/Steam/steamapps/common/Stardew Valley"}) {
        fs::path candidate = home / rel;
        if (exists_following_links(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> stardew_default_install_path() {
    auto home = home_directory();
    if (!home) return std::nullopt;
    return stardew_default_install_path_in(*home);
}

std::optional<fs::path> game_mods_dir() {
    auto game = stardew_default_install_path();
    if (!game) return std::nullopt;
    return *game / "Mods";
}

fs::path deployment_dir(const fs::path& game_mods) {
    struct stat st;
    // lstat looks at the link itself, stat below at what it leads to, so a dangling link or a link
    // to a file falls back to game_mods.
    if (::lstat(game_mods.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return game_mods;
    if (::stat(game_mods.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return game_mods;
    // Given a null buffer, realpath allocates its result, which has to be released with free once
    // copied.
    char* real = ::realpath(game_mods.c_str(), nullptr);
    if (!real) return game_mods;
    fs::path target(real);
    std::free(real);
    return target;
}

std::expected<std::optional<std::string>, std::string> get_game_mods_dir() {
    auto mods = game_mods_dir();
    if (!mods) return std::optional<std::string>{};
    if (auto made = create_dir_all(*mods); !made) return std::unexpected(made.error());
    // The folder has been created by now, even when its path is not UTF-8 and the answer is null.
    return path_text_strict(*mods);
}

std::optional<std::string> get_stardew_mods_dir() {
    auto mods = game_mods_dir();
    if (!mods) return std::nullopt;
    return path_text_lossy(*mods);
}

std::expected<std::string, std::string> get_profile_mods_dir(std::string_view profile_id) {
    auto dir = mods_dir_for_profile_in(app_data_dir(), profile_id);
    if (!dir) return std::unexpected(profile_not_found(profile_id));
    if (auto made = create_dir_all(*dir); !made) return std::unexpected(made.error());
    auto text = path_text_strict(*dir);
    if (!text) return std::unexpected(std::string("Invalid path encoding"));
    return *text;
}

}  // namespace ferncove
