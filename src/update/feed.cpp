/*
 * Reads an RSS feed into AppcastItems and picks the one to offer. parse_appcast cleans the UTF-8,
 * lets pugixml build the tree with entity decoding off, gathers the item elements and passes each
 * to read_item, which drops those it cannot use. newest_item then compares build numbers alone;
 * the version text plays no part in the choice. The small text parsers keep no state and answer
 * bad input with none.
 */
#include "update/feed.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/text.h"
#include "log/log.h"

namespace zib {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An attribute as the feed means it: raw text with only "&amp;" decoded.
std::optional<std::string> attribute_text(const pugi::xml_node& tag, const char* name) {
  // An absent attribute gives none but an empty one gives "", and read_item falls back to a child
  // element only on none.
  pugi::xml_attribute a = tag.attribute(name);
  if (!a) return std::nullopt;
  // "?a=1&amp;b=2" becomes "?a=1&b=2", while "&lt;" stays as written.
  return replace_all(a.value(), "&amp;", "&");
}

// Collects what pugixml prints; it appends because one print can arrive in several pieces.
struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// The element's content as it stood in the feed (markup of child elements
// included, entities undecoded), trimmed, without a CDATA wrapper.
std::optional<std::string> element_text(const pugi::xml_node& item, const char* name) {
  pugi::xml_node element = item.child(name);
  if (!element) return std::nullopt;
  StringWriter writer;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata) {
      writer.out += child.value();
    } else {
      // Raw format adds no indentation or line breaks, and without escapes an "&" is not turned
      // into "&amp;" on the way out.
      child.print(writer, "", pugi::format_raw | pugi::format_no_escapes);
    }
  }
  std::string_view text = trim(writer.out);
  constexpr std::string_view open = "<![CDATA[", close = "]]>";
  // The opening marker has 9 characters and the closing one 3, so at least 12 are needed before
  // both can be cut off. "<![CDATA[]]>" just passes and gives an empty text.
  if (text.size() > open.size() + close.size() - 1 && text.starts_with(open) &&
      text.ends_with(close)) {
    text = trim(text.substr(open.size(), text.size() - open.size() - close.size()));
  }
  return std::string(text);
}

// Takes the first enclosure for our system and gives none when the build number or the url is
// missing. Every other field is optional and gets a fallback or stays empty.
std::optional<AppcastItem> read_item(const pugi::xml_node& item) {
  pugi::xml_node enclosure;
  for (pugi::xml_node e : item.children("enclosure")) {
    // An enclosure without the attribute compares as none and so never matches.
    if (attribute_text(e, "sparkle:os") == feed_os_name) {
      enclosure = e;
      break;
    }
  }
  if (!enclosure) return std::nullopt;
  AppcastItem out;
  auto build_text = attribute_text(enclosure, "sparkle:version");
  // The child element is read only when the attribute is absent; an attribute that is present but
  // not a number rejects the item below.
  if (!build_text) build_text = element_text(item, "sparkle:version");
  if (!build_text) return std::nullopt;
  // Trimmed here because parse_decimal_u64 accepts no white space.
  auto build = parse_decimal_u64(trim(*build_text));
  if (!build) return std::nullopt;
  out.build = *build;
  auto url = attribute_text(enclosure, "url");
  if (!url) return std::nullopt;
  out.url = *url;
  auto version = attribute_text(enclosure, "sparkle:shortVersionString");
  if (!version) version = element_text(item, "sparkle:shortVersionString");
  // Without a version text the build number stands in, so build 30 is shown as "30".
  out.version = version ? *version : std::to_string(out.build);
  if (auto date = element_text(item, "pubDate")) out.pub_date = format_pub_date(*date);
  out.release_notes_link = element_text(item, "sparkle:releaseNotesLink");
  out.description = element_text(item, "description");
  // A missing length is read as "", which is no number and so becomes 0; the installer then skips
  // its length check.
  out.length = parse_decimal_u64(attribute_text(enclosure, "length").value_or("")).value_or(0);
  // A missing signature does not reject the item here; the installer's signature check fails on it
  // later, as an empty text decodes to no bytes.
  out.ed_signature = attribute_text(enclosure, "sparkle:edSignature").value_or("");
  return out;
}

// Finds items at any depth in document order, but does not look for further ones inside an item.
void collect_items(const pugi::xml_node& node, std::vector<pugi::xml_node>& items) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == "item") {
      items.push_back(child);
    } else {
      collect_items(child, items);
    }
  }
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one sign is dropped: "+5" gives 5, while "++5" and "+" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits and gives the maximum 18446744073709551615; a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string_view> find_text_between(std::string_view text, std::string_view open,
                                                  std::string_view close) {
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // The search for the closing text starts behind the opening one, so the two cannot overlap. The
  // result is a view into the caller's text and must not outlive it.
  start += open.size();
  std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<std::string> format_pub_date(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // White space at the end leaves i equal to start, and no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  std::size_t first = 0;
  // A first word such as "Tue," is a weekday and is skipped; then four words are needed instead of
  // three. Time and zone after the year are ignored.
  if (!words.empty() && words[0].ends_with(',')) first = 1;
  if (words.size() < first + 3) return std::nullopt;
  static constexpr std::array<std::string_view, 12> months{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::string_view month_word = words[first + 1];
  // Only the three-letter form counts: "Mar" is read, "March" is not.
  if (month_word.size() != 3) return std::nullopt;
  std::optional<std::string_view> month;
  for (std::string_view m : months) {
    bool same = true;
    // Compares the first three letters without regard to ASCII case. They differ for all twelve
    // months, so at most one matches.
    for (std::size_t k = 0; k < 3; ++k) {
      char a = month_word[k], b = m[k];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = same && a == b;
    }
    if (same) month = m;
  }
  if (!month) return std::nullopt;
  auto day = parse_decimal_u64(words[first]);
  if (!day || *day > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // The day passes through a number, which turns "04" into "4"; the year is copied as it stands.
  return fmt::format("{} {}, {}", *month, *day, words[first + 2]);
}

Result<std::vector<AppcastItem>> parse_appcast(std::string_view feed_text) {
  pugi::xml_document doc;
  // No entity decoding and no white-space conversion: values stay as written,
  // and only the feed's own rules above decode them.
  const unsigned flags = pugi::parse_cdata | pugi::parse_ws_pcdata;
  // Cleaned before parsing, so the byte offset in the error message counts in the cleaned text.
  std::string text = replace_invalid_utf8(feed_text);
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!parsed) {
    return fail(Error::invalid(
        fmt::format("not an XML feed ({} at byte {})", parsed.description(), parsed.offset)));
  }
  std::vector<pugi::xml_node> nodes;
  collect_items(doc, nodes);
  std::vector<AppcastItem> items;
  for (const pugi::xml_node& node : nodes) {
    // An unusable item is skipped without failing the feed, so a feed with no usable item gives an
    // empty list.
    if (auto item = read_item(node)) items.push_back(std::move(*item));
  }
  return items;
}

std::optional<AppcastItem> newest_item(const std::vector<AppcastItem>& items,
                                       std::uint64_t running) {
  std::optional<AppcastItem> best;
  for (const AppcastItem& item : items) {
    // The strict comparison keeps the earlier of equal builds: with 27 running and items 28, 30
    // and 30, the first 30 is chosen.
    if (item.build > running && (!best || item.build > best->build)) best = item;
  }
  return best;
}

}  // namespace zib
