/*
 * Lets one process per data folder hold a lock and take messages from later ones over a Unix
 * socket. The lock file decides who the instance is; its holder may then listen, which removes any
 * old socket file, and serve, which hands each message to a callback. Senders derive the same
 * address from the data folder and connect to it. A holder can also leave a note in the lock file
 * that it is unreachable, which others read without taking the lock.
 */
#include "platform/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zib::platform {

namespace {

constexpr std::string_view kSocketStem = "audio.brimble.zib";

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Returns the exact length the kernel needs. A path counts its closing NUL, but an address that
// starts with NUL is an abstract name, where each counted byte is part of the name. The abstract
// form from instance_socket_address has 35 bytes, so its length is the offset of sun_path plus 35.
socklen_t fill_address(const std::string& address, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::size_t n = std::min(address.size(), sizeof(sa.sun_path) - 1);
  std::memcpy(sa.sun_path, address.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (address[0] == '\0' ? 0 : 1));
}

}  // namespace

// Sender and listener must reach the same address independently, so it depends only on the data
// folder and XDG_RUNTIME_DIR. The folder is normalised as text, without resolving links:
// "/data/./x" and "/data/x" give one address.
std::string instance_socket_address(const std::filesystem::path& data_folder) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(fnv1a(data_folder.lexically_normal().string())));
  std::string name = std::string(kSocketStem) + "-" + hash;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string path = std::string(runtime) + "/" + name;
    // A path that leaves no room for the closing NUL would be cut by fill_address, so the abstract
    // name is used instead.
    if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  }
  return std::string(1, '\0') + name;
}

ConnectOutcome send_instance_message(const std::string& address, std::string_view message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ConnectOutcome::no_instance;
  sockaddr_un sa;
  socklen_t len = fill_address(address, sa);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    // On a non-blocking Unix socket EAGAIN means the listener's queue is full: an instance exists
    // but is not accepting quickly enough.
    return err == EAGAIN ? ConnectOutcome::busy : ConnectOutcome::no_instance;
  }
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // this process.
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ConnectOutcome::delivered;
}

// Has three results: a lock, an empty optional when another holder has it, or an error. The lock
// belongs to the open descriptor, so the kernel drops it when the holder dies, and a leftover file
// does no harm.
Result<std::optional<InstanceLock>> InstanceLock::try_acquire(
    const std::filesystem::path& lock_file) {
  // No O_TRUNC here: before the lock is won, the file may hold the current holder's note.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "instance lock " + lock_file.string()));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(Error::from_errno(err, "instance lock " + lock_file.string()));
  }
  (void)!::ftruncate(fd, 0);  // a note of the previous holder's no longer holds
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  // The swap leaves this object's former lock in o, to be released when o is destroyed.
  std::swap(fd_, o.fd_);
  return *this;
}
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}
// Forgets the descriptor without closing it, so the lock lasts until the process ends. A later
// mark_unreachable on this object does nothing.
void InstanceLock::keep_forever() {
  fd_ = -1;
}

namespace {
constexpr std::string_view unreachable_note = "unreachable\n";
}  // namespace

void InstanceLock::mark_unreachable() {
  if (fd_ >= 0) {
    (void)!::pwrite(fd_, unreachable_note.data(), unreachable_note.size(), 0);
  }
}

// The buffer is larger than the 12-byte note, so longer content yields a different count and does
// not match. The lock itself is not checked.
bool instance_marked_unreachable(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(unreachable_note.size()) &&
         std::string_view(text, static_cast<std::size_t>(n)) == unreachable_note;
}

Result<InstanceListener> InstanceListener::listen(const std::string& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno, "instance socket"));
  sockaddr_un sa;
  socklen_t len = fill_address(address, sa);
  // Only the holder of the instance lock gets here, so a socket file left by a
  // process that died is stale and can go.
  if (address[0] != '\0') ::unlink(address.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0 || ::listen(fd, 16) < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err, "instance socket"));
  }
  if (address[0] != '\0') ::chmod(address.c_str(), 0600);
  return InstanceListener(fd);
}

InstanceListener::InstanceListener(InstanceListener&& o) noexcept : fd_(o.fd_) {
  o.fd_ = -1;
}
InstanceListener::~InstanceListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks its thread and handles one client at a time, so while deliver runs, new connections wait
// in the queue. It returns only when accept fails for good.
void InstanceListener::serve(const std::function<void(std::string)>& deliver,
                             std::chrono::milliseconds read_timeout) {
  int failures = 0;
  while (true) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Resource shortages pass; anything else (a broken listener) ends serving.
      bool transient = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
      // Counts consecutive failures only. The waits grow from 100 ms to 1 s, so a lasting shortage
      // ends serving at the 51st failure, after about 45 seconds.
      if (!transient || ++failures > 50) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100) * std::min(failures, 10));
      continue;
    }
    failures = 0;
    ucred peer{};
    socklen_t peer_len = sizeof peer;
    bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0 &&
                     peer.uid == ::getuid();
    std::string message;
    if (same_user) {
      timeval tv{};
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A timeout of
      // zero would mean waiting without end.
      tv.tv_sec = read_timeout.count() / 1000;
      tv.tv_usec = (read_timeout.count() % 1000) * 1000;
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char chunk[kInstanceChunkBytes];
      while (message.size() <= kInstanceMessageLimitBytes) {
        // A whole chunk per read, as the message's limit is counted in chunks.
        ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        message.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
      }
    }
    ::close(client);
    // Connections from other users are never read, so their message is empty and dropped here, as
    // is that of a client that sent nothing.
    if (!message.empty()) deliver(std::move(message));
  }
}

}  // namespace zib::platform
