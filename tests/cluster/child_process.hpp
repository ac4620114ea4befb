#pragma once
// A child process for the cluster tests (a NATS server, a server node to
// kill), with its standard output and error read into lines by a thread of
// our own, so the test can await a line it prints and its exit, each with a
// bounded wait. The child's output is always drained, so it never blocks on
// a full pipe.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace Quorvane {
namespace clustertest {

class ChildProcess {
public:
    // Starts `argv[0]` (a path) with the rest as its arguments.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe() failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(rc));
        }
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }

    ~ChildProcess() {
        if (!exited()) kill_now();
        if (reader_.joinable()) reader_.join();
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until a line containing `text` has been printed (since start).
    bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return closed_;
        }) && has_line(text);
    }

    // The first printed line containing `text`, or "".
    std::string line_with(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return line;
        }
        return "";
    }

    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

    // Sends `signal` and waits (bounded) for the process to end; kills it
    // outright if it does not. True if it ended within `timeout`.
    bool stop(int signal = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (exited()) return true;
        ::kill(pid_, signal);
        const bool in_time = wait_closed(timeout);
        if (!in_time) ::kill(pid_, SIGKILL);
        reap();
        return in_time;
    }

    void kill_now() { stop(SIGKILL); }

    // Waits (bounded) for the process to end by itself; its exit status
    // (as waitpid reports it), or -1 if it had to be killed.
    int wait_exit(std::chrono::milliseconds timeout) {
        if (!wait_closed(timeout)) {
            kill_now();
            return -1;
        }
        reap();
        std::lock_guard<std::mutex> lock(mutex_);
        return status_;
    }

    bool exited() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reaped_;
    }

    pid_t pid() const { return pid_; }

private:
    bool has_line(const std::string& text) {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The output pipe closes when the process (and anything it started)
    // has exited: the event to await instead of polling its status.
    bool wait_closed(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

    void reap() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reaped_) return;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        reaped_ = true;
        status_ = status;
    }

    void read_lines(int fd) {
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            std::lock_guard<std::mutex> lock(mutex_);
            while ((newline = partial.find('\n')) != std::string::npos) {
                lines_.push_back(partial.substr(0, newline));
                partial.erase(0, newline + 1);
            }
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial.empty()) lines_.push_back(partial);
        closed_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool closed_ = false;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace clustertest
}  // namespace Quorvane
