/*
 * Owns a POSIX file descriptor and a read-only memory map, and turns failed system calls into
 * error results. A File holds -1 once it is closed or moved from, and its destructor and move
 * assignment use that value to avoid closing a descriptor twice. Sequential and positioned writes
 * loop until every byte is out, while reads hand back whatever one call gave. A MappedFile needs
 * its descriptor only while the map is made; afterwards it holds just an address and a size, with
 * null standing for no map.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/linux/regular_file.h"

namespace zib::platform {

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::create_new(const fs::path& path) {
  // O_EXCL makes an existing path an error (EEXIST) instead of overwriting it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  return File(fd);
}

Result<File> File::open_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  return File(fd);
}

Result<File> File::open_existing_for_write(const fs::path& path) {
  // Neither creates nor truncates: a missing file is an error and the old contents stay until
  // written over.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, path.string()));
  return File(fd);
}

Result<void> File::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // No progress on a non-empty buffer counts as an I/O error, or the loop could spin forever.
    if (n == 0) return fail(Error::from_errno(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// pwrite leaves the file position alone, so a later write_all goes on from where it was.
Result<void> File::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail(Error::from_errno(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> File::read_some(std::span<std::byte> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    // May be less than out.size(); 0 for a non-empty buffer means end of file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno(errno));
  }
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Error::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::truncate(std::uint64_t length) {
  // off_t is signed, so a larger length would turn negative in the casts below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(Error::from_errno(EFBIG));
  }
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(Error::from_errno(errno));
  // ftruncate does not move the position; without this seek, writing on after a cut would leave a
  // gap of zeros.
  if (::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return fail(Error::from_errno(errno));
  return {};
}

Result<void> File::sync() {
  // EINVAL: the file (a device such as /dev/full) cannot be synced; nothing to flush.
  if (::fsync(fd_) != 0 && errno != EINVAL) return fail(Error::from_errno(errno));
  return {};
}

Result<void> File::close() {
  // Given up before the call, so that the destructor cannot close it again even if closing fails.
  // Linux frees the descriptor on EINTR too, hence no retry.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno));
  return {};
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

Result<MappedFile> MappedFile::map_read_only(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return fail(file.error());
  const int fd = file->fd;
  const struct stat& st = file->status;
  MappedFile mapped;
  // mmap refuses a length of 0, so an empty file succeeds with null data and size 0.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, path.string()));
    }
    mapped.data_ = static_cast<const std::byte*>(p);
    mapped.size_ = static_cast<std::size_t>(st.st_size);
  }
  ::close(fd);  // the map keeps the file's pages alive on its own
  return mapped;
}

// Drops only pages that lie wholly inside the range: the start rounds up, the end down. With
// 4096-byte pages, a size of 10000, offset 100 and length 9000, first is 4096 and end is 9100
// rounded down to 8192, so one page goes.
void MappedFile::release(std::size_t offset, std::size_t length) const {
  if (data_ == nullptr || offset >= size_) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t first = (offset + page - 1) / page * page;
  // The length is capped before the addition, so a huge length cannot overflow.
  std::size_t end = std::min(size_, offset + std::min(length, size_ - offset)) / page * page;
  if (end <= first) return;
  // A private read-only map holds no changes: dropped pages come back from the file.
  ::madvise(const_cast<std::byte*>(data_) + first, end - first, MADV_DONTNEED);
}

}  // namespace zib::platform
