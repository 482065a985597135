// Any bytes as an update feed and as a release-notes page: offered items are
// above the running build and carry a date of the one form, and every notes
// text is collapsed plain text; never a crash or a read outside the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/feed.h"
#include "update/release_notes.h"

namespace {

// Collapsed: no space, tab or line feed at either end, no two in a row.
void check_plain(std::string_view s) {
  auto is_break = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  if (!s.empty() && (is_break(s.front()) || is_break(s.back()))) std::abort();
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (is_break(s[i]) && is_break(s[i - 1])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto items = zib::parse_appcast(text)) {
    for (const zib::AppcastItem& item : *items) {
      if (item.pub_date && item.pub_date->find(", ") == std::string::npos) std::abort();
    }
    if (auto best = zib::newest_item(*items); best && best->build <= zib::running_build) {
      std::abort();
    }
  }
  zib::ReleaseNotes notes = zib::parse_release_notes(text);
  if (notes.lead) check_plain(*notes.lead);
  if (notes.closing) check_plain(*notes.closing);
  if (notes.plain) check_plain(*notes.plain);
  for (const auto& section : notes.sections) {
    check_plain(section.title);
    for (const auto& item : section.items) check_plain(item);
  }
  return 0;
}
