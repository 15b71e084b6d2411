#pragma once
// An owned file descriptor, closed when it goes out of scope, and whole writes to a descriptor.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/os_error.hpp"

namespace ferncove {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own result, where a late write error shows.
    int close() { return ::close(release()); }

private:
    int fd_;
};

// Writes all of data, retrying short and interrupted writes; fails with the error's display text.
inline std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    return {};
}
inline std::expected<void, std::string> write_all(int fd, std::string_view data) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace ferncove
