#include "dispatch.hpp"

#include <exception>
#include <new>

#include "background.hpp"
#include "command_table.hpp"

namespace ferncove {

namespace {

const CommandRow* find_row(std::string_view name) {
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

// Decodes, runs and answers one call. Nothing thrown inside a command gets past here.
void run_row(const CommandRow& row, Call& call) {
    Outcome outcome;
    try {
        const Args args(row.name, call.args);
        outcome = row.handler(args, call.window);
    } catch (const std::bad_alloc&) {
        outcome = std::unexpected(std::string("out of memory"));
    } catch (const std::exception& e) {
        outcome = std::unexpected(std::string(e.what()));
    }
    Answer answer = outcome ? Answer{true, std::move(*outcome)} : Answer{false, json_quote(outcome.error())};
    if (call.respond) call.respond(std::move(answer));
}

}  // namespace

bool dispatch_command(Call& call) {
    const CommandRow* row = find_row(call.name);
    if (!row) return false;
    if (row->runs == Runs::MainThread) {
        run_row(*row, call);
        return true;
    }
    // Downloads decode their arguments and answer on a worker thread. A refused task never runs,
    // so the refusal is the call's only answer.
    auto respond = call.respond;
    if (auto r = spawn_background([row, c = std::move(call)]() mutable { run_row(*row, c); }); !r && respond)
        respond(Answer{false, json_quote(r.error())});
    return true;
}

}  // namespace ferncove
