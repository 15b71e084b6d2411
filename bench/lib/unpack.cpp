// ferncove-bench-unpack ARCHIVE TARGET
// Unpacks ARCHIVE below TARGET (created if missing) with the program's own unpacking and nothing
// around it, so the benchmark times the unpacking alone against other unpackers.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands/archive/zip_archive.hpp"
#include "commands/archive/zip_unpack.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ferncove-bench-unpack ARCHIVE TARGET\n", stderr);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[2], ec);
    if (ec) {
        std::fprintf(stderr, "%s\n", ec.message().c_str());
        return 1;
    }
    auto archive = ferncove::open_zip_from_file(argv[1]);
    if (!archive) {
        std::fprintf(stderr, "%s\n", archive.error().c_str());
        return 1;
    }
    if (auto done = ferncove::extract_zip_from_reader(std::move(*archive), argv[2]); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
