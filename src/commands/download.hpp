#pragma once
// Downloading a mod into a profile, and the rule by which every download reports its progress.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "event_sink.hpp"
#include "base/http_client.hpp"
#include "records.hpp"

namespace ferncove {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

// Sends one "download-progress" event for a chunk that has just been stored: {hash, pct} with pct
// from progress_pct(received, announced). Sends nothing when announced is 0 (length unknown).
// A failed sending is returned as the sink's text; the download then ends with it.
std::expected<void, std::string> send_download_progress(EventSink& window, std::string_view hash,
                                                        std::uint64_t received, std::uint64_t announced);

// Fetches url with one GET into a staging folder of the profile as file_name, sending progress
// through window and hashing the body as it arrives, then installs it as install_mod_to_profile
// does (an archive is unpacked from the stored file). The body is checked against the modRef's hash
// by check_mod_hash, the rule installations follow. Every failure removes what the download wrote. Runs on a background worker.
// Installations under one file name into one profile run one after the other, so each ends with a
// whole file and its own record.
std::expected<AppState, std::string> download_mod_to_profile(const std::shared_ptr<EventSink>& window,
                                                             const std::string& profile_id,
                                                             const std::string& url,
                                                             const std::string& file_name,
                                                             const ModRef& mod_ref);
// The same with chosen time-outs (tests).
std::expected<AppState, std::string> download_mod_to_profile(const std::shared_ptr<EventSink>& window,
                                                             const std::string& profile_id,
                                                             const std::string& url,
                                                             const std::string& file_name,
                                                             const ModRef& mod_ref,
                                                             const HttpTimeouts& timeouts);

}  // namespace ferncove
