// A real GTK event loop driven by a test: steps run on the loop's thread,
// helper commands run on threads of their own and hand their output back to
// the loop, and a background helper process is read line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "support/run_tool.h"

extern char** environ;

namespace zib::test {

using namespace std::chrono_literals;

struct LoopStep final : platform::UserEvent {
  explicit LoopStep(std::function<void(platform::EventLoop&)> f) : run(std::move(f)) {}
  std::function<void(platform::EventLoop&)> run;
};

// Runs `start` once the loop runs; posted steps run in order; the loop ends
// when a step calls `loop.exit()` or after `limit`.
class ScriptedLoop final : public platform::LoopHandler {
 public:
  explicit ScriptedLoop(std::function<void(platform::EventLoop&)> start,
                        std::chrono::seconds limit = 30s)
      : start_(std::move(start)), limit_(limit) {}
  void resumed(platform::EventLoop& loop) override {
    deadline_ = std::chrono::steady_clock::now() + limit_;
    start_(loop);
  }
  void window_event(platform::EventLoop&, const platform::WindowEvent&) override {}
  void user_event(platform::EventLoop& loop, std::unique_ptr<platform::UserEvent> e) override {
    if (auto* step = dynamic_cast<LoopStep*>(e.get())) step->run(loop);
    if (forward) forward(loop, std::move(e));
  }
  std::optional<platform::Instant> about_to_wait(platform::EventLoop& loop) override {
    if (std::chrono::steady_clock::now() >= deadline_) {
      timed_out = true;
      loop.exit();
    }
    return deadline_;
  }
  void session_ending(platform::EventLoop& loop) override { loop.exit(); }

  // Events that are not steps (the application's own) go here.
  std::function<void(platform::EventLoop&, std::unique_ptr<platform::UserEvent>)> forward;
  bool timed_out = false;

 private:
  std::function<void(platform::EventLoop&)> start_;
  std::chrono::seconds limit_;
  platform::Instant deadline_;
};

inline void post_step(const platform::EventProxy& proxy,
                      std::function<void(platform::EventLoop&)> step) {
  (void)proxy.post(std::make_unique<LoopStep>(std::move(step)));
}

// Runs a command off the loop's thread (the loop must keep serving, e.g. the
// clipboard the command reads) and hands its output to `then` on the loop.
inline void run_then(const platform::EventProxy& proxy, std::vector<std::string> argv,
                     std::function<void(platform::EventLoop&, std::optional<std::string>)> then) {
  std::thread([proxy, argv = std::move(argv), then = std::move(then)] {
    auto out = run_tool(argv);
    post_step(proxy, [then, out](platform::EventLoop& loop) { then(loop, out); });
  }).detach();
}

// A helper process whose standard output is read line by line; stopped (by
// its own id) when this goes.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The next line it printed, or none after `wait` or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace zib::test
