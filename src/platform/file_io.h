// Low-level file access for the master and peaks files: an owned file handle
// (exclusive create, positioned writes, flush to disk, truncation) and a
// read-only memory map. Errors keep the system's error code, so callers can tell
// a full disk (ErrorKind::storage_full) from other failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace zib::platform {

namespace fs = std::filesystem;

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates a new file for writing; fails (EEXIST) when the name is taken, so a
  // file that someone may be reading is never truncated under them.
  static Result<File> create_new(const fs::path& path);
  static Result<File> open_read(const fs::path& path);
  // Opens an existing file (or device) for writing at its start, never creating it.
  static Result<File> open_existing_for_write(const fs::path& path);

  bool is_open() const { return fd_ >= 0; }
  // Appends at the current position; retries interrupted and partial writes.
  Result<void> write_all(std::span<const std::byte> bytes);
  // Writes at an absolute position without moving the current one.
  Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
  // Reads up to `out.size()` bytes; the count read (0 at the end).
  Result<std::size_t> read_some(std::span<std::byte> out);
  Result<std::uint64_t> size() const;
  // Sets the length and moves the position to the new end.
  Result<void> truncate(std::uint64_t length);
  // Flushes the file's data to the disk.
  Result<void> sync();
  Result<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A read-only private map of a whole file. An empty file has no map: its bytes
// are an empty span.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Only a regular file is mapped (a FIFO or a device is refused without
  // blocking on it), and the map is the file's real size.
  static Result<MappedFile> map_read_only(const fs::path& path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  // Gives the pages wholly inside [offset, offset + length) back to the system;
  // they are read again from the file when touched. A long file walked once
  // then never needs to be resident whole.
  void release(std::size_t offset, std::size_t length) const;

 private:
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zib::platform
