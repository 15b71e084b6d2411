// ferncove-invoke NAME [JSON-ARGS | @FILE | --bytes FILE]
// Sends one call through dispatch_command exactly as the window does, prints every event as
// "event <name> <json>" and then the answer as "ok <json>" or "err <json>".
// Exit status: 0 ok, 1 err, 2 the call could not be made. Test and benchmark tooling only.
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/command_not_found.hpp"
#include "base/time_zone.hpp"
#include "commands/profiles.hpp"
#include "commands/records.hpp"
#include "lib/dispatch.hpp"

namespace {

class PrintingSink : public ferncove::EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        std::string line = "event " + std::string(event) + " " + payload_json + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return {};
    }

private:
    std::mutex mutex_;
};

std::optional<std::string> slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int usage() {
    std::cerr << "usage: ferncove-invoke NAME [JSON-ARGS | @FILE | --bytes FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ferncove::pin_time_zone();
    if (argc < 2 || argc > 4) return usage();
    ferncove::Call call;
    call.name = argv[1];
    if (argc == 4) {
        if (std::string_view(argv[2]) != "--bytes") return usage();
        auto data = slurp(argv[3]);
        if (!data) return std::cerr << "cannot read " << argv[3] << "\n", 2;
        call.args = ferncove::RawBytes(data->begin(), data->end());
    } else if (argc == 3) {
        std::string text = argv[2];
        if (!text.empty() && text[0] == '@') {
            auto data = slurp(text.c_str() + 1);
            if (!data) return std::cerr << "cannot read " << text.substr(1) << "\n", 2;
            text = std::move(*data);
        }
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return std::cerr << "JSON-ARGS is not valid JSON\n", 2;
        call.args = std::move(parsed);
    }
    call.window = std::make_shared<PrintingSink>();
    std::promise<ferncove::Answer> answered;
    auto answer = answered.get_future();
    call.respond = [&answered](ferncove::Answer a) { answered.set_value(std::move(a)); };

    ferncove::Answer result;
    if (ferncove::dispatch_command(call)) result = answer.get();
    else result = {false, ferncove::json_quote(ferncove::command_not_found(call.name))};

    std::string line = (result.ok ? "ok " : "err ") + result.json + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // What a command left to do after its answer (a switch's old deployment) is done before the
    // runner ends, as the window would do it on a worker.
    ferncove::clear_old_deployments();
    return result.ok ? 0 : 1;
}
