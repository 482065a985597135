// Release notes as the update window shows them: an HTML page (or an item's
// description) cut into a lead paragraph, titled sections of items and a
// closing line by a few class names, every text reduced to plain text. The
// matching is plain searching, not HTML parsing: elements do not nest, tag
// and attribute names match in any ASCII case, class values only in double
// quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib {

struct ReleaseNotesSection {
  std::string title;
  std::vector<std::string> items;
  friend bool operator==(const ReleaseNotesSection&, const ReleaseNotesSection&) = default;
};

struct ReleaseNotes {
  std::vector<ReleaseNotesSection> sections;
  std::optional<std::string> lead;
  std::optional<std::string> closing;  // the paragraph of class "lbl last"
  std::optional<std::string> plain;    // the whole text, when there is no lead and no section
  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

ReleaseNotes parse_release_notes(std::string_view html);

// The inner texts of the elements that start with `open` (lower case) and end
// at the first `close` after their start tag, in order.
std::vector<std::string_view> collect_tag_texts(std::string_view html, std::string_view open,
                                                std::string_view close);

// Tags removed (each leaves one space), the common entities decoded, runs of
// spaces, tabs and line feeds made one space, trimmed.
std::string html_to_plain_text(std::string_view html);

}  // namespace zib
