#include "python/completion_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/exceptions.hpp"

namespace Quorvane::python {

// Outlives the queue while requests it started are pending: their listeners
// hold it, and the descriptor stays open until the last one is gone.
struct CompletionQueue::Shared {
    int fd = -1;
    mutable std::mutex mutex;  // guards the two below
    std::vector<uint64_t> settled;
    std::map<uint64_t, std::future<Payload>> futures;
    std::atomic<bool> room{false};

    ~Shared() {
        if (fd >= 0) ::close(fd);
    }

    void signal() const {
        const uint64_t one = 1;
        // Fails only when the counter would overflow, and then the loop has
        // a wake-up pending anyway.
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
};

CompletionQueue::CompletionQueue() : shared_(std::make_shared<Shared>()) {
    shared_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (shared_->fd < 0) {
        throw LogicError(std::string("Cannot create an eventfd: ") + std::strerror(errno));
    }
}

int CompletionQueue::fileno() const { return shared_->fd; }

uint64_t CompletionQueue::next_token() { return next_token_++; }

net::RequestPromise::SettledFn CompletionQueue::listener(uint64_t token) const {
    return [shared = shared_, token] {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            first = shared->settled.empty();
            shared->settled.push_back(token);
        }
        if (first) {
            shared->signal();
        }
    };
}

void CompletionQueue::adopt(uint64_t token, std::future<Payload> future) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->futures.emplace(token, std::move(future));
}

std::vector<CompletionQueue::Settled> CompletionQueue::take() {
    // The counter is reset before the list is taken: a token appended after
    // the swap finds the list empty and signals again.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(shared_->fd, &count, sizeof count);
    std::vector<uint64_t> tokens;
    std::vector<Settled> result;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    tokens.swap(shared_->settled);
    result.reserve(tokens.size());
    for (const uint64_t token : tokens) {
        auto it = shared_->futures.find(token);
        if (it != shared_->futures.end()) {
            result.push_back(Settled{token, std::move(it->second)});
            shared_->futures.erase(it);
        }
    }
    return result;
}

std::size_t CompletionQueue::pending() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->futures.size();
}

std::function<void()> CompletionQueue::room_listener() const {
    return [shared = shared_] {
        if (!shared->room.exchange(true)) {
            shared->signal();
        }
    };
}

bool CompletionQueue::take_room() { return shared_->room.exchange(false); }

}  // namespace Quorvane::python
