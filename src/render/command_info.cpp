/*
 * Reduces a drawing command to values that can be compared: a hash of its fields and a box in
 * logical pixels. Both command hashes share hash_command, which writes the command's kind and then
 * its fields through the feed overloads; the hasher type decides how they are mixed and, for
 * colours, what is written. Bounds take the shape's own box, carry its corners through the
 * transform and add a margin. Nothing is kept between calls.
 */
#include "render/command_info.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "render/direct_fill.h"
#include "render/glyph_extents.h"
#include "render/siphash.h"

namespace zib {

namespace {

// A word-at-a-time hash for telling a window's commands apart from its last
// frame's: one multiply per value instead of SipHash's rounds, as every command
// is hashed on every frame. Only equality between frames is relied on.
class ChangeHasher {
 public:
  // Each write is one full mix step whatever its width, so a u8 of 1 and a u64 of 1 hash alike;
  // fields are told apart by their order.
  void write_u8(std::uint8_t v) { mix(v); }
  void write_u32(std::uint32_t v) { mix(v); }
  void write_u64(std::uint64_t v) { mix(v); }
  void write_f32(float v) { write_u32(std::bit_cast<std::uint32_t>(v)); }
  void write_f64(double v) { write_u64(std::bit_cast<std::uint64_t>(v)); }
  // Works on a copy, so writing can go on afterwards. A state of 0 stays 0 when a 0 is written,
  // and then only the count shows the extra value.
  std::uint64_t finish() const {
    ChangeHasher last = *this;
    last.mix(count_);
    return last.state_;
  }

 private:
  // A high bit of the input reaches only the high bits of the product, so the upper half is folded
  // onto the lower to let it change the low bits too.
  void mix(std::uint64_t v) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(state_ ^ v) * 0x9fb21c651e98df25ull;
    state_ = std::uint64_t(product) ^ std::uint64_t(product >> 64);
    ++count_;
  }
  std::uint64_t state_ = 0x243f6a8885a308d3ull;
  std::uint64_t count_ = 0;
};

template <class Hasher>
void feed(Hasher& h, const Affine& t) {
  for (double v : {t.a, t.b, t.c, t.d, t.e, t.f}) h.write_f64(v);
}

template <class Hasher>
void feed(Hasher& h, const Rgba& c) {
  for (float v : {c.r, c.g, c.b, c.a}) h.write_f32(v);
}

// A solid colour reaches the pixels only as the premultiplied ARGB32 word cairo
// makes of it, so frames are told apart by that word: the recording glow's
// alpha moves by less than a step of it over most frames, and such a frame
// changes no pixel.
void feed(ChangeHasher& h, const Rgba& c) {
  // Black at alpha 0.5 and at 0.501 both give the word 0x80000000 and hash alike. A NaN channel
  // gives no word, so the raw channels are written.
  if (const auto word = cairo_solid_argb32(c)) {
    h.write_u32(*word);
  } else {
    for (float v : {c.r, c.g, c.b, c.a}) h.write_f32(v);
  }
}

template <class Hasher>
void feed(Hasher& h, const Path& path) {
  for (const PathElement& el : path) {
    h.write_u8(static_cast<std::uint8_t>(el.tag));
    for (int i = 0; i < el.point_count(); ++i) {
      h.write_f64(el.points[i].x);
      h.write_f64(el.points[i].y);
    }
  }
}

// Every field of a stroke style changes pixels, not only the width.
template <class Hasher>
void feed(Hasher& h, const StrokeStyle& s) {
  h.write_f64(s.width);
  h.write_f64(s.miter_limit);
  // The count goes first, so the list of lengths cannot run into the offset after it.
  h.write_u64(s.dashes.size());
  for (double d : s.dashes.lengths()) h.write_f64(d);
  h.write_f64(s.dash_offset);
  h.write_u8(static_cast<std::uint8_t>(s.join));
  h.write_u8(static_cast<std::uint8_t>(s.start_cap));
  h.write_u8(static_cast<std::uint8_t>(s.end_cap));
}

template <class Hasher>
void feed(Hasher& h, const GlyphRun& c, bool with_colour = true) {
  h.write_f64(c.outline_width);
  h.write_u64(c.font.identity);
  h.write_u32(c.font.face_index);
  h.write_f32(c.font_size);
  feed(h, c.transform);
  if (with_colour) feed(h, c.color);
  for (const Glyph& g : c.glyphs) {
    h.write_u32(g.id);
    h.write_f32(g.x);
    h.write_f32(g.y);
  }
}

// Starts inside out, so the first point sets all four sides. A single point makes a box of no size
// that still counts as not empty.
struct Box {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  double x1 = -std::numeric_limits<double>::infinity(), y1 = x1;
  void add(Point p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  bool empty() const { return !(x0 <= x1); }
  Rect rect() const { return empty() ? Rect{} : Rect{x0, y0, x1, y1}; }
};

// Takes in control points as well: a Bézier curve stays within their hull, so the box may be too
// large for it but not too small.
Rect path_box(const Path& path) {
  Box box;
  for (const PathElement& el : path) {
    for (int i = 0; i < el.point_count(); ++i) box.add(el.points[i]);
  }
  return box.rect();
}

// All four corners are needed, as a turn can make any of them the extreme: (x, y) to (-y, x) takes
// (0, 0, 2, 1) to (-1, 0, 0, 2).
Rect transformed(const Rect& r, const Affine& t) {
  Box box;
  box.add(t.apply({r.x0, r.y0}));
  box.add(t.apply({r.x1, r.y0}));
  box.add(t.apply({r.x1, r.y1}));
  box.add(t.apply({r.x0, r.y1}));
  return {box.x0, box.y0, box.x1, box.y1};
}

Rect grown(const Rect& r, double by) {
  return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by};
}

double transform_magnitude(const Affine& t) {
  return std::max({1.0, std::abs(t.a), std::abs(t.d)});
}

}  // namespace

// Size 10 with origins (0, 0) and (20, 0) gives (-10, -15, 35, 10).
Rect glyph_run_box(const GlyphRun& run) {
  Box box;
  for (const Glyph& g : run.glyphs) box.add({g.x, g.y});
  if (box.empty()) return {};
  const double size = run.font_size;
  return {box.x0 - size, box.y0 - 1.5 * size, box.x1 + 1.5 * size, box.y1 + size};
}

std::uint8_t layer_class(const DrawCommand& command) {
  if (std::holds_alternative<PushLayer>(command)) return 1;
  if (std::holds_alternative<PopLayer>(command)) return 2;
  return 0;
}

// The transform and glyph positions are included, so the same text placed elsewhere gets another
// hash.
std::uint64_t glyph_run_hash(const GlyphRun& run) {
  SipHasher13 h;
  h.write_u8(5);
  feed(h, run, /*with_colour=*/false);
  return h.finish();
}

template <class Hasher>
std::uint64_t hash_command(const DrawCommand& command) {
  Hasher h;
  // PopLayer has no branch below and is hashed by this byte alone. A new kind of command needs its
  // own branch, or changes to its fields go unnoticed.
  h.write_u8(static_cast<std::uint8_t>(command.index() + 1));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, FillPath>) {
          h.write_u8(static_cast<std::uint8_t>(c.rule));
          feed(h, c.transform);
          feed(h, c.color);
          feed(h, c.path);
        } else if constexpr (std::is_same_v<T, StrokePath>) {
          feed(h, c.stroke);
          feed(h, c.transform);
          feed(h, c.color);
          feed(h, c.path);
        } else if constexpr (std::is_same_v<T, PushLayer>) {
          feed(h, c.transform);
          feed(h, c.clip);
          h.write_f32(c.opacity);
        } else if constexpr (std::is_same_v<T, GlyphRun>) {
          feed(h, c);
        } else if constexpr (std::is_same_v<T, Shadow>) {
          feed(h, c.transform);
          for (double v : {c.rect.x0, c.rect.y0, c.rect.x1, c.rect.y1}) h.write_f64(v);
          // A shadow's colour is not a cairo source: its own channels, as they are.
          for (float v : {c.color.r, c.color.g, c.color.b, c.color.a}) h.write_f32(v);
          h.write_f32(c.corner_radius);
          h.write_f32(c.blur);
        } else if constexpr (std::is_same_v<T, Image>) {
          // The pixmap's own identity, not its address, and every sampler field.
          h.write_u64(c.image ? c.image->identity() : 0);
          h.write_f32(c.sampler.alpha);
          h.write_u8(static_cast<std::uint8_t>(c.sampler.x_extend));
          h.write_u8(static_cast<std::uint8_t>(c.sampler.y_extend));
          h.write_u8(static_cast<std::uint8_t>(c.sampler.quality));
          for (double v : {c.rect.x0, c.rect.y0, c.rect.x1, c.rect.y1}) h.write_f64(v);
          feed(h, c.transform);
        }
      },
      command);
  return h.finish();
}

std::uint64_t command_hash(const DrawCommand& command) {
  return hash_command<SipHasher13>(command);
}

std::uint64_t command_change_hash(const DrawCommand& command) {
  return hash_command<ChangeHasher>(command);
}

Rect command_bounds(const DrawCommand& command) {
  return std::visit(
      [](const auto& c) -> Rect {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, FillPath>) {
          return grown(transformed(path_box(c.path), c.transform), 1);
        } else if constexpr (std::is_same_v<T, StrokePath>) {
          // Uses the whole width though straight segments reach out by half of it: width 4 at
          // scale 2 gives a margin of 9, where they need 4.
          return grown(transformed(path_box(c.path), c.transform),
                       transform_magnitude(c.transform) * c.stroke.width + 1);
        } else if constexpr (std::is_same_v<T, PushLayer>) {
          return grown(transformed(path_box(c.clip), c.transform), 1);
        } else if constexpr (std::is_same_v<T, PopLayer>) {
          return {};
        } else if constexpr (std::is_same_v<T, GlyphRun>) {
          // Without this, the zero box would be moved by the transform and grown into a small box
          // around its origin.
          if (c.glyphs.empty()) return {};
          // The outlines' own box where the font gives it; the guess from the size otherwise.
          const Rect box = glyph_run_ink_box(c).value_or(glyph_run_box(c));
          return grown(transformed(box, c.transform),
                       transform_magnitude(c.transform) * c.outline_width + 1);
        } else if constexpr (std::is_same_v<T, Shadow>) {
          // The blur is not scaled by the transform, unlike a stroke's width: a blur of 8 adds 26
          // on each side.
          return grown(transformed(c.rect, c.transform), 3.0 * c.blur + 2);
        } else {
          return grown(transformed(c.rect, c.transform), 1);
        }
      },
      command);
}

}  // namespace zib
