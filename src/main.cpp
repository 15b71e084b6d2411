// The process entry.
#include "lib/run.hpp"

#ifdef FERNCOVE_TEST_BUILD
#include <cstring>

#include "webhost/host.hpp"
#endif

// Hands control to run, which does not return, so no exit status is chosen here. A test build
// first turns its switches into options and stores them, since nothing after run would execute.
int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef FERNCOVE_TEST_BUILD
    // The test build's own switches; the shipped program reads none.
    ferncove::webhost::TestOptions options;
    // Unknown arguments are skipped; for the recording switch, 18 is the length of its prefix
    // including the equals sign.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
        else if (std::strcmp(argv[i], "--report-load") == 0) options.report_load = true;
        else if (std::strncmp(argv[i], "--record-external=", 18) == 0) options.record_external = argv[i] + 18;
        else if (std::strcmp(argv[i], "--hardware-acceleration=on-demand") == 0)
            options.hardware_acceleration_on_demand = true;
    }
    ferncove::webhost::set_test_options(std::move(options));
#endif
    ferncove::run();
}
