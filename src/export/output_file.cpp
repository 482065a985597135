/*
 * Fills a file under a temporary name and renames it to its final name once it is complete. Small
 * writes collect in memory and go out when the buffer would overflow, on a flush, before a
 * positioned write and at commit. An object destroyed with its file still open closes and deletes
 * the temporary, so an early return needs no clean-up of its own.
 */
#include "export/output_file.h"

#include <cerrno>
#include <system_error>

namespace zib {

OutputFile::OutputFile(std::FILE* file, std::filesystem::path temp_path, std::size_t buffer_bytes)
    : file_(file), temp_path_(std::move(temp_path)), capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(other.file_),
      temp_path_(std::move(other.temp_path_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_) {
  // Without this the moved-from object's destructor would close and delete the file that the new
  // owner is writing.
  other.file_ = nullptr;
}

OutputFile::~OutputFile() {
  if (file_) abandon();
}

Result<OutputFile> OutputFile::create(std::filesystem::path temp_path, std::size_t buffer_bytes) {
  errno = 0;
  // "e": close-on-exec, so no child process inherits the descriptor.
  std::FILE* file = std::fopen(temp_path.c_str(), "wbe");
  if (!file) return fail(Error::from_errno(errno ? errno : EIO));
  // Our own buffer decides the write sizes; the stream must not add a second one.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return OutputFile(file, std::move(temp_path), buffer_bytes);
}

Result<void> OutputFile::write_raw(const std::uint8_t* data, std::size_t size) {
  // The C library needn't set errno on a short write, so it is cleared first and EIO stands in
  // when it stays 0.
  errno = 0;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    return fail(Error::from_errno(errno ? errno : EIO));
  }
  return {};
}

Result<void> OutputFile::write(std::span<const std::uint8_t> bytes) {
  // Flushing first keeps the bytes in order. With a capacity of 8192 and 8000 bytes waiting, 300
  // more cause a flush and are then buffered, while 9000 go straight to the file.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= capacity_) return write_raw(bytes.data(), bytes.size());
  }
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

Result<void> OutputFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> OutputFile::flush() {
  auto r = write_raw(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
  buffer_.clear();
  return r;
}

Result<void> OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Waiting bytes belong at the current position, so they must be out before the seek. Later
  // writes continue after the patched bytes, not at the end of the file.
  if (auto r = flush(); !r) return r;
  errno = 0;
  if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
    return fail(Error::from_errno(errno ? errno : EIO));
  }
  return write_raw(bytes.data(), bytes.size());
}

Result<void> OutputFile::commit(const std::filesystem::path& final_path) {
  auto flushed = flush();
  errno = 0;
  // The file is closed even after a failed flush, and errno is saved before the removal can change
  // it. The flush error takes precedence because it came first.
  const bool closed = std::fclose(file_) == 0;
  const int close_errno = errno ? errno : EIO;
  // From here the destructor leaves the path alone.
  file_ = nullptr;
  std::error_code ec;
  if (!flushed || !closed) {
    std::filesystem::remove(temp_path_, ec);
    return flushed ? fail(Error::from_errno(close_errno)) : fail(flushed.error());
  }
  std::filesystem::rename(temp_path_, final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_path_, ignored);
    return fail(Error::from_errno(ec.value()));
  }
  return {};
}

void OutputFile::abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(temp_path_, ec);
}

}  // namespace zib
