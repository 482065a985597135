/*
 * Splices a tempo item into a copy of an MP4 file and repairs what the splice disturbs.
 * with_m4a_tempo walks the box tree with list_mp4_boxes, keeping the containers it passes as a
 * path, and build_tempo_atoms supplies the item wrapped in the levels that are absent. The sizes
 * along that path are patched next, and shift_chunk_offsets runs last because it parses the copy
 * by the new sizes. A step that fails yields no result, and the input is only read.
 */
#include "media/mp4_tempo.h"

#include <array>

namespace zib {
namespace {

// Does no bounds check, so callers must make sure that at + width lies inside the bytes. The
// unsigned char cast keeps bytes from 0x80 up from sign-extending over the digits already read.
std::uint64_t read_be(std::string_view bytes, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Bits of `v` above the width are dropped silently, so a value that may not fit has to be checked
// before the call.
void write_be(std::string& bytes, std::uint64_t at, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) bytes[at + i] = static_cast<char>(v & 0xFF);
}

std::string box(std::string_view type, std::string_view payload) {
  std::string out(4, '\0');
  write_be(out, 0, 8 + payload.size(), 4);
  out.append(type);
  out.append(payload);
  return out;
}

// The result points into `boxes` and lives only as long as that vector; later duplicates of the
// type are ignored.
const Mp4Box* first_of(const std::vector<Mp4Box>& boxes, std::string_view type) {
  for (const auto& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// A container we may grow: a plain 32-bit size that covers exactly its box
// (0 "to the end" and 1 "64-bit" cannot take a new size).
bool growable(std::string_view bytes, const Mp4Box& b) {
  const std::uint64_t field = read_be(bytes, b.offset, 4);
  return field != 0 && field != 1 && b.offset + b.size <= bytes.size();
}

}  // namespace

std::optional<std::vector<Mp4Box>> list_mp4_boxes(std::string_view bytes, std::uint64_t start,
                                                  std::uint64_t end) {
  std::vector<Mp4Box> boxes;
  std::uint64_t pos = start;
  // Fewer than 8 bytes left at the end cannot hold a header and are passed over without an error.
  while (end >= pos + 8) {
    if (pos + 8 > bytes.size()) return std::nullopt;
    std::uint64_t size = read_be(bytes, pos, 4);
    std::string type(bytes.substr(pos + 4, 4));
    if (size == 0) {
      size = end - pos;
    } else if (size == 1) {
      if (pos + 16 > bytes.size() || pos + 16 > end) return std::nullopt;
      size = read_be(bytes, pos + 8, 8);
      // A 64-bit box shorter than its own 16-byte header would overlap the
      // next box's header, and growing one would corrupt the other.
      if (size < 16) return std::nullopt;
    }
    // Comparing with end - pos, which is at least 8 here, avoids the overflow that pos + size
    // could have with a 64-bit size.
    if (size < 8 || size > end - pos) return std::nullopt;
    boxes.push_back({pos, size, std::move(type)});
    pos += size;
  }
  return boxes;
}

std::string build_tempo_atoms(TempoLevel missing, std::uint16_t tempo) {
  std::string data_payload = {0, 0, 0, 0x15, 0, 0, 0, 0};
  data_payload += static_cast<char>(tempo >> 8);
  data_payload += static_cast<char>(tempo & 0xFF);
  // Built from the inside out until the missing level is reached: tmpo alone takes 26 bytes, with
  // ilst 34, with meta 79 and with udta 87.
  std::string atoms = box("tmpo", box("data", data_payload));
  if (missing == TempoLevel::Tmpo) return atoms;
  atoms = box("ilst", atoms);
  if (missing == TempoLevel::Ilst) return atoms;
  std::string hdlr_payload(8, '\0');
  hdlr_payload += "mdirappl";
  hdlr_payload.append(9, '\0');
  // The four zero bytes are meta's version and flags, which is why with_m4a_tempo skips 12 bytes
  // there and not 8.
  atoms = box("meta", std::string(4, '\0') + box("hdlr", hdlr_payload) + atoms);
  if (missing == TempoLevel::Meta) return atoms;
  return box("udta", atoms);
}

// Patches in place as it goes, so a false return can leave some entries already moved and the
// buffer must then be dropped.
bool shift_chunk_offsets(std::string& bytes, std::uint64_t start, std::uint64_t end,
                         std::uint64_t threshold, std::int64_t delta) {
  const auto boxes = list_mp4_boxes(bytes, start, end);
  if (!boxes) return false;
  for (const auto& b : *boxes) {
    if (b.type == "trak" || b.type == "mdia" || b.type == "minf" || b.type == "stbl") {
      if (!shift_chunk_offsets(bytes, b.offset + 8, b.offset + b.size, threshold, delta)) {
        return false;
      }
    } else if (b.type == "stco" || b.type == "co64") {
      const int width = b.type == "stco" ? 4 : 8;
      // The table must lie inside its own box, or patching it would rewrite
      // whatever follows (other boxes' sizes).
      if (b.size < 16) return false;
      const std::uint64_t count = read_be(bytes, b.offset + 12, 4);
      // `count` has 32 bits, so the product cannot overflow 64. Three 4-byte entries need a box of
      // at least 28 bytes.
      if (count * width > b.size - 16) return false;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = b.offset + 16 + i * width;
        const std::uint64_t entry = read_be(bytes, at, width);
        if (entry <= threshold) continue;
        // A negative delta wraps as unsigned and the sum wraps back, so a shrinking file works
        // too.
        const std::uint64_t moved = entry + static_cast<std::uint64_t>(delta);
        if (width == 4 && moved >= (std::uint64_t{1} << 32)) return false;
        write_be(bytes, at, moved, width);
      }
    }
  }
  return true;
}

std::optional<std::string> with_m4a_tempo(std::string_view file, std::uint16_t tempo) {
  const auto top = list_mp4_boxes(file, 0, file.size());
  if (!top) return std::nullopt;
  const Mp4Box* moov = first_of(*top, "moov");
  if (!moov || !growable(file, *moov)) return std::nullopt;

  // Walk down moov/udta/meta/ilst to tmpo; a container's children start after
  // its header, meta's after its version and flags too.
  std::vector<Mp4Box> path = {*moov};
  std::optional<Mp4Box> tmpo;
  for (const char* wanted : {"udta", "meta", "ilst", "tmpo"}) {
    const Mp4Box& parent = path.back();
    const std::uint64_t skip = parent.type == "meta" ? 12 : 8;
    const auto children = list_mp4_boxes(file, parent.offset + skip, parent.offset + parent.size);
    if (!children) return std::nullopt;
    const Mp4Box* found = first_of(*children, wanted);
    if (!found) break;
    if (found->type == "tmpo") {
      tmpo = *found;
      break;
    }
    if (!growable(file, *found)) return std::nullopt;
    // The copy outlives `children`. The push may reallocate `path`, so `parent` must not be used
    // after it.
    path.push_back(*found);
  }

  const Mp4Box& deepest = path.back();
  const std::uint64_t insert_at = tmpo ? tmpo->offset : deepest.offset + deepest.size;
  const std::uint64_t replaced = tmpo ? tmpo->size : 0;
  // `path` holds moov and each level found below it: moov alone gives 4 - 1 = 3 (Udta), all four
  // containers give 0 (Tmpo). The order of the enum must match this.
  const auto missing = tmpo ? TempoLevel::Tmpo : static_cast<TempoLevel>(4 - path.size());
  const std::string atoms = build_tempo_atoms(missing, tempo);
  const auto delta = static_cast<std::int64_t>(atoms.size()) - static_cast<std::int64_t>(replaced);

  std::string out;
  out.reserve(file.size() + atoms.size());
  out.append(file.substr(0, insert_at));
  out.append(atoms);
  out.append(file.substr(insert_at + replaced));

  // Each container starts before the splice, so its old offset is still right in `out`.
  for (const auto& container : path) {
    const std::uint64_t grown = container.size + static_cast<std::uint64_t>(delta);
    if (container.offset + 4 > out.size() || grown >= (std::uint64_t{1} << 32)) {
      return std::nullopt;
    }
    write_be(out, container.offset, grown, 4);
  }
  // Only bytes behind the splice move, so media ahead of moov keeps its offsets. With a new tmpo
  // in an existing ilst, delta is 26 and an entry of 5000 behind moov becomes 5026.
  bool media_after_moov = false;
  for (const auto& b : *top) media_after_moov |= b.type == "mdat" && b.offset > moov->offset;
  if (delta != 0 && media_after_moov &&
      !shift_chunk_offsets(out, moov->offset + 8,
                           moov->offset + moov->size + static_cast<std::uint64_t>(delta),
                           moov->offset, delta)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace zib
