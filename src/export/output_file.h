// The temporary file an export writer fills: created (truncating) for writing,
// written through one buffer of a chosen size in large sequential writes, and
// either committed (flushed, closed, moved over the final name) or abandoned
// (deleted). Every failure carries the system's error text, so a full disk is
// reported and never leaves a partial file under the final name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zib {

class OutputFile {
 public:
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // An open file that was neither committed nor abandoned is abandoned.
  ~OutputFile();

  static Result<OutputFile> create(std::filesystem::path temp_path, std::size_t buffer_bytes);

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes);
  // Writes everything buffered to the file.
  Result<void> flush();
  // Flushes, then overwrites bytes at an absolute offset (e.g. a header known
  // only at the end); the position afterwards is unspecified.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Flushes, closes and moves the file over `final_path`; on failure the
  // temporary file is deleted.
  Result<void> commit(const std::filesystem::path& final_path);
  // Closes and deletes the temporary file, ignoring errors.
  void abandon();

  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  OutputFile(std::FILE* file, std::filesystem::path temp_path, std::size_t buffer_bytes);
  Result<void> write_raw(const std::uint8_t* data, std::size_t size);

  std::FILE* file_ = nullptr;
  std::filesystem::path temp_path_;
  std::string buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace zib
