#pragma once
// Objects the page holds by number between calls (open files, line readers, HTTP requests and
// bodies, images); "plugin:resources|close" ends any of them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace ferncove::webhost {

class Resource {
public:
    virtual ~Resource() = default;
};

class Resources {
public:
    std::uint64_t add(std::shared_ptr<Resource> r) {
        std::lock_guard lock(mutex_);
        auto id = next_++;
        items_.emplace(id, std::move(r));
        return id;
    }
    template <class T>
    std::shared_ptr<T> get(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
    template <class T>
    std::shared_ptr<T> take(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = items_.find(id);
        if (it == items_.end()) return nullptr;
        auto r = std::dynamic_pointer_cast<T>(it->second);
        if (r) items_.erase(it);
        return r;
    }
    bool close(std::uint64_t id) {
        std::shared_ptr<Resource> gone;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        auto it = items_.find(id);
        if (it == items_.end()) return false;
        gone = std::move(it->second);
        items_.erase(it);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Resource>> items_;
    std::uint64_t next_ = 1;
};

}  // namespace ferncove::webhost
