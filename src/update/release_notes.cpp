/*
 * Cuts release notes out of an HTML string by repeated substring searches. `parse_release_notes`
 * narrows the input to the body, `collect_tag_texts` picks the lead, the closing and the parts of
 * the sections out of it, and `html_to_plain_text` turns each piece into display text. Until that
 * last conversion the pieces are views into the caller's HTML, which must outlive them; the result
 * owns its strings.
 */
#include "update/release_notes.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace zib {

std::vector<std::string_view> collect_tag_texts(std::string_view html, std::string_view open,
                                                std::string_view close) {
  // Only A-Z are lowered, so every byte keeps its position in the source.
  std::string lowered(html);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view search(lowered);
  std::vector<std::string_view> found;
  std::size_t from = 0;
  for (;;) {
    std::size_t start = search.find(open, from);
    if (start == std::string_view::npos) break;
    std::size_t tag_end = search.find('>', start + open.size());
    if (tag_end == std::string_view::npos) break;
    std::size_t end = search.find(close, tag_end + 1);
    if (end == std::string_view::npos) break;
    // Offsets found in the lowered copy are applied to the original, so the text keeps its case
    // and the view does not point into a local string.
    found.push_back(html.substr(tag_end + 1, end - tag_end - 1));
    from = end + close.size();
  }
  return found;
}

std::string html_to_plain_text(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '<') {
      text += html[i];
      continue;
    }
    std::size_t end = html.find('>', i + 1);
    if (end == std::string_view::npos) break;  // an unclosed tag drops the rest
    text += ' ';
    i = end;
  }
  // Decoding follows tag removal, so an escaped less-than sign is not taken for the start of a
  // tag. The decoded U+00A0 is not a break below and survives the folding of spaces.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> entities{{
      {"&nbsp;", "\u00A0"},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "\u2019"},
      {"&rsquo;", "\u2019"},
      {"&ldquo;", "\u201C"},
      {"&rdquo;", "\u201D"},
      {"&mdash;", "\u2014"},
      {"&hellip;", "\u2026"},
  }};
  for (const auto& [from, to] : entities) text = replace_all(text, from, to);
  std::string out;
  std::size_t i = 0;
  auto is_break = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && is_break(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_break(text[i])) ++i;
    if (i > start) {
      // The space goes in before each word but the first, so "One<br> two " becomes "One two" with
      // nothing left to trim.
      if (!out.empty()) out += ' ';
      out.append(text, start, i - start);
    }
  }
  return out;
}

ReleaseNotes parse_release_notes(std::string_view html) {
  ReleaseNotes notes;
  auto bodies = collect_tag_texts(html, "<body", "</body>");
  std::string_view body = bodies.empty() ? html : bodies.front();
  auto leads = collect_tag_texts(body, "<p class=\"lead\"", "</p>");
  if (!leads.empty()) notes.lead = html_to_plain_text(leads.front());
  auto closings = collect_tag_texts(body, "<p class=\"lbl last\"", "</p>");
  if (!closings.empty()) notes.closing = html_to_plain_text(closings.front());
  for (std::string_view section : collect_tag_texts(body, "<div class=\"sec\"", "</div>")) {
    // The closing quote in the pattern keeps a "lbl last" paragraph from being taken as a
    // section's title.
    auto titles = collect_tag_texts(section, "<p class=\"lbl\"", "</p>");
    if (titles.empty()) continue;
    ReleaseNotesSection s;
    s.title = html_to_plain_text(titles.front());
    for (std::string_view item : collect_tag_texts(section, "<li", "</li>")) {
      s.items.push_back(html_to_plain_text(item));
    }
    notes.sections.push_back(std::move(s));
  }
  // A closing line alone does not stop the fallback, so `closing` and `plain` can both be set.
  if (!notes.lead && notes.sections.empty()) {
    std::string plain = html_to_plain_text(body);
    if (!plain.empty()) notes.plain = std::move(plain);
  }
  return notes;
}

}  // namespace zib
