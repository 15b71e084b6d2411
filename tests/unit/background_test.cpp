// The downloads' background runtime under a task limit: a call it cannot take is refused at once,
// never runs later, and nothing aborts.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "lib/dispatch.hpp"

namespace ferncove {
namespace {

TEST(Background, UnderATaskLimitACallIsRefusedAndNeverRuns) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The limit binds no root: the child gives root up first.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                                 ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(10);
        rlimit old{};
        ::getrlimit(RLIMIT_NPROC, &old);
        rlimit none{0, old.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
        std::atomic<int> refused_answers{0};
        std::string refusal;
        Call refused{"download_mod_to_profile", nlohmann::json::object(), nullptr, [&](Answer a) {
                         if (refused_answers++ == 0) refusal = a.json;
                     }};
        if (!dispatch_command(refused)) ::_exit(12);
        if (refused_answers != 1 || refusal != R"x("Resource temporarily unavailable (os error 11)")x") ::_exit(13);
        // With threads to be had again, later calls run; the refused one stays unrun.
        ::setrlimit(RLIMIT_NPROC, &old);
        for (int i = 0; i < 2; ++i) {
            std::promise<Answer> done;
            Call later{"download_mod_to_profile", nlohmann::json::object(), nullptr,
                       [&](Answer a) { done.set_value(std::move(a)); }};
            if (!dispatch_command(later)) ::_exit(14);
            auto f = done.get_future();
            if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) ::_exit(15);
            if (f.get().json.find("missing required key profileId") == std::string::npos) ::_exit(16);
        }
        ::_exit(refused_answers == 1 ? 0 : 17);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ferncove
