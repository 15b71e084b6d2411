#pragma once
// The facilities this host brings: the five the program registers, and the built-in ones every
// page may reach (app, event, image, menu, path, resources, tray; window and webview live with the
// window).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "webhost/facility.hpp"
#include "webhost/host_services.hpp"

namespace ferncove::webhost {

// Registered by the program, in this order.
std::unique_ptr<Facility> make_opener_facility(HostServices& host);
std::unique_ptr<Facility> make_dialog_facility(HostServices& host);  // needs the window (GTK)
std::unique_ptr<Facility> make_fs_facility(HostServices& host);
std::unique_ptr<Facility> make_http_facility(HostServices& host);
// What the http facility holds at most. Tests make them small.
struct HttpLimits {
    std::size_t workers = 8;                  // requests in flight at once
    std::size_t queued = 1024;                // sent requests waiting for a worker
    std::chrono::milliseconds unsent{30'000};  // a request never sent is dropped after this
    std::uint64_t body = 32u << 20;           // bytes of one answer body
};
std::unique_ptr<Facility> make_http_facility_with(HostServices& host, const HttpLimits& limits);
std::unique_ptr<Facility> make_shell_facility(HostServices& host);

// Built in.
std::unique_ptr<Facility> make_app_facility(HostServices& host);
std::unique_ptr<Facility> make_event_facility(HostServices& host);
std::unique_ptr<Facility> make_path_facility(HostServices& host);
std::unique_ptr<Facility> make_resources_facility(HostServices& host);
std::unique_ptr<Facility> make_image_facility(HostServices& host);
// What the image facility holds at most. Tests make it small.
struct ImageLimits {
    std::uint64_t held = 256u << 20;  // bytes of RGBA in all the page's images: one 8192 x 8192 image
    std::size_t workers = 2;          // decodes at once
    std::size_t queued = 64;          // decodes waiting for a worker
};
std::unique_ptr<Facility> make_image_facility_with(HostServices& host, const ImageLimits& limits);
// Granted, but this host has no menus or tray icons: every command answers that it is not supported.
std::unique_ptr<Facility> make_unoffered_facility(std::string_view name);

// The http facility's own name and version, which its default User-Agent carries.
inline constexpr std::string_view kHttpUserAgent = "webhost-http/0.1.0";
// The host's own version, answered by "plugin:app|webhost_version".
inline constexpr std::string_view kWebhostVersion = "0.1.0";

// The page scripts, compiled in from src/webhost/scripts.
extern const std::string_view kTransportScript;
extern const std::string_view kDialogScript;
extern const std::string_view kLinksScript;

}  // namespace ferncove::webhost
