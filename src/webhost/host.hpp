#pragma once
// The host application: collects the facilities and the program's command handler, then runs the
// main window and the event loop with an application context.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context.hpp"
#include "facility.hpp"
#include "host_services.hpp"
#include "page_call.hpp"

namespace ferncove::webhost {

using FacilityFactory = std::function<std::unique_ptr<Facility>(HostServices&)>;

struct RunError {
    enum class Kind { GtkInit, Build } kind;
    std::string text;
};

#ifdef FERNCOVE_TEST_BUILD
// Test build only: WebKit automation for WebKitWebDriver, a line on standard output when the page
// has loaded, and outside targets written to a file instead of opened.
struct TestOptions {
    bool automation = false;
    bool report_load = false;
    std::string record_external;
    bool hardware_acceleration_on_demand = false;  // to measure what software rendering saves
};
void set_test_options(TestOptions options);
const TestOptions& test_options();
#endif

class HostBuilder {
public:
    static HostBuilder with_defaults() { return HostBuilder(); }
    HostBuilder& plugin(FacilityFactory f) {
        facilities_.push_back(std::move(f));
        return *this;
    }
    HostBuilder& invoke_handler(CommandHandler h) {
        handler_ = std::move(h);
        return *this;
    }
    // Creates the main window from the context and runs the event loop until the window closes;
    // then the process ends with status 0 (1 when the main context cannot be acquired). Returns
    // only with an error.
    std::expected<void, RunError> run(AppContext context) &&;

private:
    HostBuilder() = default;
    std::vector<FacilityFactory> facilities_;
    CommandHandler handler_;
};

}  // namespace ferncove::webhost
