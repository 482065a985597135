// The update feed: an RSS document whose items describe builds, with their
// enclosures' `sparkle:` attributes. Parsing keeps the feed's own text rules:
// attribute values decode only "&amp;", element texts decode no entity at all
// and lose a CDATA wrapper, and an item counts only with an enclosure for our
// operating system, a decimal build number and a url.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zib {

// The `sparkle:os` value of the enclosures this build installs.
inline constexpr std::string_view feed_os_name = "linux";
// The running build; only items above it are offered.
inline constexpr std::uint64_t running_build = 27;
inline constexpr std::string_view running_version = "1.5.1";

// One usable item of the feed.
struct AppcastItem {
  std::uint64_t build = 0;
  std::string version;
  std::string url;
  std::string ed_signature;             // Base64, empty when absent
  std::uint64_t length = 0;             // bytes; 0 when absent or not a number
  std::optional<std::string> pub_date;  // "March 4, 2025"
  std::optional<std::string> release_notes_link;
  std::optional<std::string> description;
  friend bool operator==(const AppcastItem&, const AppcastItem&) = default;
};

// The usable items in document order; an error when the text is not XML.
Result<std::vector<AppcastItem>> parse_appcast(std::string_view feed_text);

// The item a check offers: the first of the highest build above `running`.
std::optional<AppcastItem> newest_item(const std::vector<AppcastItem>& items,
                                       std::uint64_t running = running_build);

// An RSS date ("Tue, 04 Mar 2025 10:00:00 +0000" or "4 Mar 2025") as "March 4,
// 2025"; none for any other form.
std::optional<std::string> format_pub_date(std::string_view text);

// A decimal number with an optional leading "+" and digits only.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> find_text_between(std::string_view text, std::string_view open,
                                                  std::string_view close);

}  // namespace zib
