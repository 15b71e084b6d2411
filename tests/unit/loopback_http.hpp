#pragma once
// A tiny HTTP server on 127.0.0.1 for the download tests. Each connection runs on a thread of its
// own and is handed to the test's handler with the request line's target, so a test decides every
// byte of the answer, when it is sent, and when the connection is cut.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferncove::test {

// false: the client went away before all was sent.
inline bool try_send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
// When the client goes away there is nothing more to do.
inline void send_all(int fd, std::string_view data) { (void)try_send_all(fd, data); }

// A body that never ends: piece after piece until the client goes away.
inline void send_forever(int fd, std::string_view piece) {
    while (try_send_all(fd, piece)) {
    }
}

// One byte at a time, gap apart: a transfer kept alive at a crawl.
inline void drip(int fd, std::string_view data, std::chrono::milliseconds gap) {
    for (char c : data) {
        if (!try_send_all(fd, std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(gap);
    }
}

// A response head with Connection: close and the given extra header lines.
inline std::string http_head(int status, std::string_view reason, const std::vector<std::string>& headers = {}) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& h : headers) s += h + "\r\n";
    s += "Connection: close\r\n\r\n";
    return s;
}

inline std::string ok_response(std::string_view body) {
    return http_head(200, "OK", {"Content-Length: " + std::to_string(body.size())}) + std::string(body);
}

// Blocks until the client closes its end (or the server shuts down).
inline void wait_for_peer_close(int fd) {
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) return;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

class LoopbackHttp {
public:
    // target: the request line's target, e.g. "/mods/abc" (absolute-form when used as a proxy).
    using Handler = std::function<void(int fd, const std::string& target)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackHttp() {
        stopping_ = true;
        (void)!::write(wake_[1], "x", 1);
        accept_thread_.join();
        {
            std::lock_guard g(mutex_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path) const { return base() + std::string(path); }
    int requests() const { return requests_; }
    std::vector<std::string> targets() const {
        std::lock_guard g(mutex_);
        return targets_;
    }

private:
    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (stopping_) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard g(mutex_);
            open_fds_.push_back(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                std::lock_guard g(mutex_);
                targets_.push_back(target);
            }
            ++requests_;
            handler_(fd, target);
        }
        std::lock_guard g(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> requests_ = 0;
    mutable std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::string> targets_;
    std::vector<std::thread> connections_;
    std::thread accept_thread_;
};

}  // namespace ferncove::test
