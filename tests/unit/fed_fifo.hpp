#pragma once
// A named pipe with a writer on the other end: a command that opens it the ordinary way meets the
// writer, reads what it sends and sees the end, so a command that takes a pipe for a file answers
// (wrongly) instead of hanging the test. A command that refuses pipes leaves the writer waiting;
// the destructor then opens the pipe itself so the writer can finish.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace ferncove::test {

class FedFifo {
public:
    FedFifo(std::filesystem::path path, std::string content) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        writer_ = std::thread([this, content = std::move(content)] {
            // The reader may be gone by the time it writes: an error, not a signal for the process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
            if (fd < 0) return;
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        });
    }
    ~FedFifo() {
        // Holding a reader open until the writer is done lets its open return, however late it came.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (fd >= 0) ::close(fd);
    }
    FedFifo(const FedFifo&) = delete;
    FedFifo& operator=(const FedFifo&) = delete;

private:
    std::filesystem::path path_;
    std::thread writer_;
};

}  // namespace ferncove::test
