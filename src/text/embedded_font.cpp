#include "text/embedded_font.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/process_info.h"

// The font file is assembled into read-only data at build time.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global zib_embedded_font_begin\n"
    "zib_embedded_font_begin:\n"
    ".incbin \"" ZIB_EMBEDDED_FONT_FILE
    "\"\n"
    ".global zib_embedded_font_end\n"
    "zib_embedded_font_end:\n"
    ".previous\n");

extern "C" const std::uint8_t zib_embedded_font_begin[];
extern "C" const std::uint8_t zib_embedded_font_end[];

namespace zib {

std::span<const std::uint8_t> embedded_font_bytes() {
  return {zib_embedded_font_begin, zib_embedded_font_end};
}

Result<std::filesystem::path> write_embedded_font(const std::filesystem::path& private_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(private_dir, ec)) {
    fs::create_directories(private_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "can't create " + private_dir.string()));
    fs::permissions(private_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const fs::path file = private_dir / "UncutSans-Regular.otf";
  const auto bytes = embedded_font_bytes();
  if (auto existing = platform::read_file(file);
      existing && std::equal(existing->begin(), existing->end(), bytes.begin(), bytes.end(),
                             [](char a, std::uint8_t b) { return std::uint8_t(a) == b; })) {
    return file;
  }
  // Programs started at once write the same file: each through a temporary file of
  // its own, or one's rename would take the other's half-written file away.
  static std::atomic<unsigned> writes{0};
  const std::string temp_extension = ".otf." + std::to_string(platform::current_process_id()) +
                                     "-" + std::to_string(writes++) + ".tmp";
  auto written = platform::write_replace(
      file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      temp_extension);
  if (!written) return fail(written.error());
  return file;
}

}  // namespace zib
