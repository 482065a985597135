// Child processes of the program's own executable (the analysis helpers): started
// with an argument vector (never through a shell), standard input and output on
// close-on-exec pipes, standard error inherited. Every read and write waits at
// most until a deadline; a child still running when its object goes is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zib::platform {

using Deadline = std::chrono::steady_clock::time_point;

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};
// "exit 3", "signal 9", "no status".
std::string exit_text(const std::optional<ChildExit>& exit);

enum class IoOutcome { done, failed, timed_out };

class ChildProcess {
 public:
  // `exe` with `args` (argv[1..]) and `argv0` (the path when empty: what
  // process lists show); environment inherited. Standard error is ours, or a
  // new file at `error_file` when one is given. The child learns this
  // process's id for tie_to_parent.
  static Result<ChildProcess> start(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const std::optional<std::filesystem::path>& error_file = {},
                                    std::string_view argv0 = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  IoOutcome write_all(std::span<const std::byte> bytes, Deadline deadline);
  void close_input();
  // Appends everything up to the end of the child's output.
  IoOutcome read_to_end(std::string& out, Deadline deadline);
  // Appends bytes up to and including a line feed (done), or to the end of the
  // output (done with no line feed at the end); bytes after the line feed stay buffered.
  IoOutcome read_line(std::string& out, Deadline deadline);
  void close_output();
  // Waits for the end of the child; none when the wait fails.
  std::optional<ChildExit> wait();
  // Kills the child (SIGKILL) and reaps it.
  std::optional<ChildExit> kill_and_wait();
  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int in_ = -1;   // our end of the child's standard input
  int out_ = -1;  // our end of the child's standard output
  std::string buffer_;
  bool eof_ = false;
};

// Starts `exe` with `args` as a process of its own that outlives this one (a
// new session, standard input from /dev/null, standard output and error
// inherited, no ZIB pipe or descriptor), without waiting for it; a thread of
// ours reaps it when it ends. Returns its process id.
Result<int> start_detached_process(const std::filesystem::path& exe,
                                   const std::vector<std::string>& args);

// In a child started by ChildProcess (a helper mode): gives the process the
// name `name` (at most 15 bytes show) and has it killed when the thread that
// started it ends, ending it at once when that has already happened.
void tie_to_parent(std::string_view name);

// The path of the running executable, read from the kernel.
Result<std::filesystem::path> current_executable();
// What to start to run the same build as this process: /proc/self/exe, which
// stays valid after an update has replaced the file on disk.
std::filesystem::path self_executable_for_children();

// The peak resident memory of this process's program in bytes (since it was
// started, not counting the parent it was started from); none when the system
// cannot tell.
std::optional<std::uint64_t> peak_memory_bytes();

}  // namespace zib::platform
