#pragma once
// Where a page call goes: only the application's own pages may call anything; "plugin:" keys pass
// the authority and go to their facility; every other name goes to the program's command handler.
#include <map>
#include <string>
#include <string_view>

#include "authority.hpp"
#include "facility.hpp"
#include "page_call.hpp"

namespace ferncove::webhost {

class Router {
public:
    Router(const Authority& authority, CommandHandler handler) : authority_(authority), handler_(std::move(handler)) {}
    void add(Facility& f) { facilities_[std::string(f.name())] = &f; }
    // Answers every call exactly once, now or later.
    void route(PageCall call) const;

private:
    const Authority& authority_;
    CommandHandler handler_;
    std::map<std::string, Facility*, std::less<>> facilities_;
};

}  // namespace ferncove::webhost
