// The single-instance channel: a local stream socket named after the product
// and the data folder, so that instances with different data folders never
// meet. A client writes one short message and closes; the server reads each
// connection as one message. An exclusive lock on a file in the data folder
// decides which process is the instance.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zib::platform {

// The socket's address for a data folder: a path in $XDG_RUNTIME_DIR when that
// is set and short enough, else a name in the abstract namespace (its text
// begins with a NUL byte).
std::string instance_socket_address(const std::filesystem::path& data_folder);

enum class ConnectOutcome {
  delivered,    // the message was handed over (or its write failed after connecting)
  no_instance,  // nobody listens
  busy,         // somebody listens but takes no connection now
};

// One attempt: connect without blocking and write the whole message.
ConnectOutcome send_instance_message(const std::string& address, std::string_view message);

// The exclusive lock that makes a process the instance of a data folder; held
// until the process ends (the descriptor is never closed).
class InstanceLock {
 public:
  // Tries once without waiting. An error when the file cannot be opened.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& lock_file);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();
  // Keeps the lock for the rest of the process.
  void keep_forever();
  // Notes in the lock file that this instance takes no messages (its socket
  // could not be made), so that a later start need not wait for it. A new
  // holder of the lock starts with the note cleared.
  void mark_unreachable();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether the holder of the lock file noted that it takes no messages.
bool instance_marked_unreachable(const std::filesystem::path& lock_file);

// The listening side. `listen` binds (replacing a stale socket file: only the
// lock holder calls it) and `serve` accepts connections until the listener
// breaks, handing each non-empty message read to `deliver`. Only peers of the
// same user are read; a peer that sends nothing is given up after
// `read_timeout`.
class InstanceListener {
 public:
  static Result<InstanceListener> listen(const std::string& address);
  InstanceListener(InstanceListener&&) noexcept;
  ~InstanceListener();

  // Runs on the calling thread; returns when accepting fails for good.
  void serve(const std::function<void(std::string)>& deliver,
             std::chrono::milliseconds read_timeout = std::chrono::milliseconds(2000));

 private:
  explicit InstanceListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The bytes of one connection, as the server keeps them: chunks of 4,096 bytes
// until the peer closes, a read fails or more than 8,192 bytes have arrived (the
// chunk that passes the limit is kept).
inline constexpr std::size_t kInstanceChunkBytes = 4096;
inline constexpr std::size_t kInstanceMessageLimitBytes = 8192;

}  // namespace zib::platform
