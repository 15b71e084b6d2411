#pragma once
// Downloading a mod into a profile.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "event_sink.hpp"
#include "base/http_client.hpp"
#include "records.hpp"

namespace ferncove {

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
