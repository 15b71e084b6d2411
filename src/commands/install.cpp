#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "copy_dir.hpp"
#include "game_dir.hpp"
#include "base/os_error.hpp"
#include "state.hpp"
#include "base/unique_fd.hpp"
#include "zip_extract.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using StateResult = std::expected<AppState, std::string>;

// Registry of the install targets in use; a slot lives while someone holds or waits for it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, void*, std::less<>> slots;
};
Registry& registry() {
    static Registry r;
    return r;
}

std::expected<void, std::string> write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(os_error_text(errno));
    if (auto w = write_all(file.get(), bytes); !w) return w;
    if (file.close() != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
}

// Adds the record unless the profile holds its hash already.
std::expected<void, std::string> record_mod(AppState& state, const std::string& profile_id, const ModRef& record) {
    auto profile = std::ranges::find(state.profiles, profile_id, &Profile::id);
    if (profile == state.profiles.end()) return std::unexpected(profile_not_found(profile_id));
    if (std::ranges::find(profile->mods, record.hash, &ModRef::hash) == profile->mods.end())
        profile->mods.push_back(record);
    return {};
}

}  // namespace

struct InstallTargetLock::Slot {
    std::mutex m;
    int users = 0;
};

InstallTargetLock::InstallTargetLock(const fs::path& target) : key_(target.native()) {
    auto& reg = registry();
    {
        std::lock_guard g(reg.mutex);
        auto [it, fresh] = reg.slots.try_emplace(key_, nullptr);
        if (fresh) it->second = new Slot;
        slot_ = static_cast<Slot*>(it->second);
        ++slot_->users;
    }
    slot_->m.lock();
}

InstallTargetLock::~InstallTargetLock() {
    slot_->m.unlock();
    auto& reg = registry();
    std::lock_guard g(reg.mutex);
    if (--slot_->users == 0) {
        reg.slots.erase(key_);
        delete slot_;
    }
}

bool mod_file_name_ok(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string invalid_file_name(std::string_view name) {
    std::string s = "Invalid mod file name '";
    s += name;
    s += "': it must be a single file name, not empty, '.' or '..', without '/'";
    return s;
}

bool is_archive_name(std::string_view name) {
    // Only ASCII letters lower-case to the letters of ".zip", so an ASCII-insensitive test of the
    // last four bytes is the same as lower-casing the whole name first.
    if (name.size() < 4) return false;
    const auto tail = name.substr(name.size() - 4);
    constexpr std::string_view zip = ".zip";
    for (size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != zip[i]) return false;
    }
    return true;
}

std::expected<void, std::string> check_install_names(std::string_view file_name, const ModRef& mod_ref) {
    if (!mod_file_name_ok(file_name)) return std::unexpected(invalid_file_name(file_name));
    if (!is_archive_name(file_name) && !mod_file_name_ok(mod_ref.file_name))
        return std::unexpected(invalid_file_name(mod_ref.file_name));
    return {};
}

std::expected<InstallTarget, std::string> prepare_install_target(const std::string& profile_id,
                                                                 const std::string& file_name, const ModRef& mod_ref) {
    fs::path data_dir = app_data_dir();
    auto mods_dir = mods_dir_for_profile_in(data_dir, profile_id);
    if (!mods_dir) return std::unexpected(profile_not_found(profile_id));
    if (auto ok = check_install_names(file_name, mod_ref); !ok) return std::unexpected(ok.error());
    if (auto made = create_dir_all(*mods_dir); !made) return std::unexpected(made.error());
    return InstallTarget{std::move(data_dir), *mods_dir / file_name};
}

StateResult install_mod_impl(const fs::path& data_dir, const std::string& profile_id,
                             const std::string& file_name, ModRef record, const ArchiveSource& archive) {
    auto mods_dir = mods_dir_for_profile_in(data_dir, profile_id);
    if (!mods_dir) return std::unexpected(profile_not_found(profile_id));

    if (is_archive_name(file_name)) {
        const std::string unpack_name = unpack_folder_name(file_name);
        const fs::path unpack_dir = *mods_dir / unpack_name;
        if (auto made = create_dir_all(unpack_dir); !made) return std::unexpected(made.error());
        auto opened = std::holds_alternative<fs::path>(archive)
                          ? open_zip_from_file(std::get<fs::path>(archive))
                          : open_zip_from_memory(std::get<std::span<const std::uint8_t>>(archive));
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto done = extract_zip_from_reader(std::move(*opened), unpack_dir); !done)
            return std::unexpected(std::move(done.error()));
        if (::unlink((*mods_dir / file_name).c_str()) != 0) return std::unexpected(os_error_text(errno));
        record.file_name = unpack_name;
    }

    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    if (auto recorded = record_mod(state, profile_id, record); !recorded) return std::unexpected(recorded.error());

    if (state.active_profile_id == profile_id) {
        if (auto game = stardew_default_install_path()) {
            const fs::path game_mods = *game / "Mods";
            if (auto made = create_dir_all(game_mods); !made) return std::unexpected(made.error());
            const fs::path src = *mods_dir / record.file_name;
            const fs::path dst = game_mods / record.file_name;
            struct stat st;
            const bool is_dir = ::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            auto copied = is_dir ? copy_dir_all(src, dst) : copy_regular_file(src, dst);
            if (!copied) return std::unexpected(copied.error());
        }
    }

    if (auto saved = save_state_to(state, data_dir); !saved) return std::unexpected(saved.error());
    return state;
}

StateResult install_mod_to_profile(const std::string& profile_id, const std::string& file_name,
                                   std::span<const std::uint8_t> mod_bytes, const ModRef& mod_ref) {
    try {
        auto target = prepare_install_target(profile_id, file_name, mod_ref);
        if (!target) return std::unexpected(target.error());
        InstallTargetLock target_guard(target->file);
        if (auto written = write_whole_file(target->file, mod_bytes); !written) return std::unexpected(written.error());
        return install_mod_impl(target->data_dir, profile_id, file_name, mod_ref, ArchiveSource(mod_bytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

StateResult register_mod_with_profile(const std::string& profile_id, const ModRef& mod_ref) {
    const fs::path data_dir = app_data_dir();
    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    if (auto recorded = record_mod(state, profile_id, mod_ref); !recorded) return std::unexpected(recorded.error());
    if (auto saved = save_state_to(state, data_dir); !saved) return std::unexpected(saved.error());
    return state;
}

}  // namespace ferncove
