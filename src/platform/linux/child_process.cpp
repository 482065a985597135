#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zib::platform {

namespace {

Error system_error(std::string_view what, int code) {
  return Error{ErrorKind::other, code, fmt::format("{}: {}", what, std::strerror(code))};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds left until the deadline for poll, at least 0.
int poll_timeout(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// Waits until fd is ready for `events`; false when the deadline passed.
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && std::chrono::steady_clock::now() < deadline) continue;
    return r < 0;  // an error is reported by the read or write that follows
  }
}

}  // namespace

std::string exit_text(const std::optional<ChildExit>& exit) {
  if (!exit) return "no status";
  if (exit->code) return fmt::format("exit {}", *exit->code);
  if (exit->signal) return fmt::format("signal {}", *exit->signal);
  return "no status";
}

namespace {

// How a child learns which process started it: once the parent has gone, its
// own parent id no longer tells.
constexpr const char* parent_pid_variable = "ZIB_PARENT_PID";

// Our environment without an inherited parent id, with ours.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  const std::string prefix = std::string(parent_pid_variable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(prefix)) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + std::to_string(::getpid()));
  return env;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& error_file,
                                         std::string_view argv0) {
  // A child that ends early must give a failed write, not end this process.
  static std::once_flag sigpipe_ignored;
  std::call_once(sigpipe_ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(system_error("pipe", errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return fail(system_error("pipe", e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 clears close-on-exec there; every other descriptor of
  // ours is close-on-exec, so the child inherits only these and standard error.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string error_text = error_file ? error_file->string() : std::string();
  if (error_file) {
    posix_spawn_file_actions_addopen(&actions, 2, error_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  std::string exe_text = exe.string();
  std::string name = argv0.empty() ? exe_text : std::string(argv0);
  std::vector<char*> argv;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child starts with the default SIGPIPE action, whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  std::vector<std::string> env_texts = child_environment();
  std::vector<char*> env;
  for (auto& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  int rc = ::posix_spawn(&pid, exe_text.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return fail(system_error(exe_text, rc));
  }
  ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  ::fcntl(out_pipe[0], F_SETFL, ::fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = in_pipe[1];
  child.out_ = out_pipe[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), buffer_(std::move(o.buffer_)), eof_(o.eof_) {
  o.pid_ = o.in_ = o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  close_fd(in_);
  close_fd(out_);
  if (pid_ > 0) kill_and_wait();
}

IoOutcome ChildProcess::write_all(std::span<const std::byte> bytes, Deadline deadline) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (in_ < 0) return IoOutcome::failed;
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(in_, POLLOUT, deadline)) return IoOutcome::timed_out;
      continue;
    }
    return IoOutcome::failed;
  }
  return IoOutcome::done;
}

void ChildProcess::close_input() {
  close_fd(in_);
}
void ChildProcess::close_output() {
  close_fd(out_);
}

namespace {
// One read into `buffer`; 1 for bytes, 0 for the end, -1 for a failure, -2 on timeout.
int read_some(int fd, std::string& buffer, Deadline deadline) {
  char chunk[8192];
  for (;;) {
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, deadline)) return -2;
      continue;
    }
    return -1;
  }
}
}  // namespace

IoOutcome ChildProcess::read_to_end(std::string& out, Deadline deadline) {
  out += buffer_;
  buffer_.clear();
  while (!eof_) {
    int r = read_some(out_, out, deadline);
    if (r == 0) eof_ = true;
    if (r == -1) return IoOutcome::failed;
    if (r == -2) return IoOutcome::timed_out;
  }
  return IoOutcome::done;
}

IoOutcome ChildProcess::read_line(std::string& out, Deadline deadline) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      out.append(buffer_, 0, nl + 1);
      buffer_.erase(0, nl + 1);
      return IoOutcome::done;
    }
    if (eof_) {
      out += buffer_;
      buffer_.clear();
      return IoOutcome::done;
    }
    int r = read_some(out_, buffer_, deadline);
    if (r == 0) eof_ = true;
    if (r == -1) return IoOutcome::failed;
    if (r == -2) return IoOutcome::timed_out;
  }
}

std::optional<ChildExit> ChildProcess::wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return std::nullopt;
  ChildExit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

std::optional<ChildExit> ChildProcess::kill_and_wait() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGKILL);
  return wait();
}

void tie_to_parent(std::string_view name) {
  std::string short_name(name.substr(0, 15));
  ::prctl(PR_SET_NAME, short_name.c_str(), 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The parent may have ended before the line above: then we were handed to
  // another process already and no signal will come.
  const char* parent = std::getenv(parent_pid_variable);
  if (parent == nullptr) return;
  char* end = nullptr;
  long long expected = std::strtoll(parent, &end, 10);
  if (end != parent && *end == '\0' && expected != static_cast<long long>(::getppid())) {
    ::_exit(1);
  }
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error{ErrorKind::other, ec.value(), "/proc/self/exe: " + ec.message()});
  return p;
}

std::filesystem::path self_executable_for_children() {
  return "/proc/self/exe";
}

std::optional<std::uint64_t> peak_memory_bytes() {
  // VmHWM belongs to the program's own address space. getrusage's maxrss would
  // also count the parent's peak at the moment this program was started from
  // it, so a helper would report the application's size.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::uint64_t kib = 0;
    if (std::sscanf(line.c_str() + 6, "%" SCNu64, &kib) == 1 && kib > 0) return kib * 1024u;
  }
  return std::nullopt;
}

Result<int> start_detached_process(const std::filesystem::path& exe,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so the end of ours (or a signal to our group) leaves it
  // running; default signal dispositions, since we ignore SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(system_error("can't start " + exe.string(), rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(pid);
}

}  // namespace zib::platform
