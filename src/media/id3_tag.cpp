/*
 * Builds the tag in two steps: mp3_tag_frames picks the id and text pairs a recording has values
 * for, and id3v24_tag packs such pairs into bytes. Frame sizes and the tag size both go through
 * put_syncsafe.
 */
#include "media/id3_tag.h"

#include <algorithm>

#include "music/names.h"

namespace zib {
namespace {

// Writes the low 28 bits as four bytes of seven, highest first, so no size byte has its top bit
// set: 200 becomes 0, 0, 1, 72.
void put_syncsafe(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 21; shift >= 0; shift -= 7) {
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0x7F));
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> mp3_tag_frames(const Recording& rec) {
  std::vector<std::pair<std::string, std::string>> frames;
  std::string title = rec.title;
  std::erase(title, '\0');
  if (!title.empty()) frames.emplace_back("TIT2", std::move(title));
  if (rec.bpm && *rec.bpm > 0) frames.emplace_back("TBPM", std::to_string(*rec.bpm));
  if (rec.key) {
    std::string label = ascii_accidentals(short_key_name(*rec.key));
    if (!label.empty()) frames.emplace_back("TKEY", std::move(label));
  }
  return frames;
}

std::vector<std::uint8_t> id3v24_tag(
    const std::vector<std::pair<std::string, std::string>>& frames) {
  std::vector<std::uint8_t> body;
  for (const auto& [id, text] : frames) {
    body.insert(body.end(), id.begin(), id.end());
    // The size counts the encoding byte but not the frame's ten header bytes: "120" gives 4.
    put_syncsafe(body, static_cast<std::uint32_t>(text.size() + 1));
    body.push_back(0);  // frame flags
    body.push_back(0);
    body.push_back(3);  // text encoding: UTF-8
    body.insert(body.end(), text.begin(), text.end());
  }
  if (body.empty()) return {};
  std::vector<std::uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
  put_syncsafe(tag, static_cast<std::uint32_t>(body.size()));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

}  // namespace zib
