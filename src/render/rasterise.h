// Turns drawing commands into the premultiplied RGBA pixels of one device-pixel
// rectangle, on cairo image surfaces. Commands whose bounds miss the rectangle are
// skipped (a skipped layer skips its whole contents). Shadows are blurred by us,
// once per distinct shadow on each thread, and afterwards only copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "render/display_list.h"

namespace zib {

// Pixels are always rasterised in blocks of this many device pixels of a fixed
// lattice of the window, whatever rectangle is asked for (see rasterise.cpp).
inline constexpr int kRasterBlock = 96;

// View transform of a region: window logical pixels to pixels of the rectangle.
// The translation is applied after scaling, in whole device pixels, so the same
// command lands on the same pixels whichever rectangle draws it.
Affine view_transform(std::uint32_t x, std::uint32_t y, double scale);

// A command that differs from the window's previous frame: the logical-pixel
// boxes it reached there and reaches now (nullopt where it did not exist).
struct CommandChange {
  std::size_t index = 0;
  std::optional<Rect> was, now;
};

// What one window keeps of its blocks between frames: a block's pixels after the
// commands before a changing one, so the next frame that changes only that late
// command redraws the block from there instead of from the first command.
class BlockCache {
 public:
  // Drops every kept block that one of this frame's changes (ascending) reaches
  // before the block's kept prefix ends, or whose prefix the new list is too short for.
  void forget_changed(std::span<const CommandChange> changes, std::size_t command_count,
                      double scale);
  // Follows a list whose commands between `front` and `old_back` were replaced by
  // new ones ending at `new_back`: a prefix up to `front` stays, one past
  // `old_back` moves by as many commands as the middle grew, and the rest go.
  void realign(std::size_t front, std::size_t old_back, std::size_t new_back);
  void clear() { blocks_.clear(); }
  std::size_t size() const { return blocks_.size(); }

  struct Block {
    std::uint32_t x = 0, y = 0;                    // the block's corner, window device pixels
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // where its pixels are right, the same
    std::size_t prefix = 0;                        // the commands drawn
    std::vector<std::uint32_t> argb;
  };
  std::vector<Block>& blocks() { return blocks_; }

 private:
  std::vector<Block> blocks_;
};

// A block cache and the changes since the frame it was filled by.
struct BlockReuse {
  BlockCache* cache = nullptr;
  std::span<const CommandChange> changes;  // ascending by index
};

// bounds: one logical-pixel rectangle per command (as command_bounds gives), or
// none to draw every command. Layers left open at the end are closed.
Pixmap rasterise_region(std::span<const DrawCommand> commands,
                        std::optional<std::span<const Rect>> bounds, std::uint32_t x,
                        std::uint32_t y, std::uint16_t width, std::uint16_t height, double scale);

// A rectangle of window device pixels to rasterise, and storage for its pixels
// (any bytes; used without clearing when large enough).
struct RegionRequest {
  std::uint32_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  std::vector<std::uint8_t> storage;
};

// How a region's pixels are laid out: premultiplied RGBA bytes (a Pixmap's own
// layout), or cairo's ARGB32 (premultiplied, one native-endian word per pixel),
// which is how blocks are drawn and what a cairo image surface takes as it is.
enum class PixelLayout : std::uint8_t { rgba, argb32 };

// The pixels of each region, as rasterise_region gives them with these bounds
// (in `layout`, held in a Pixmap's bytes); a block several regions share is drawn once.
std::vector<Pixmap> rasterise_regions(std::span<const DrawCommand> commands,
                                      std::span<const Rect> bounds,
                                      std::span<RegionRequest> regions, double scale,
                                      const BlockReuse& reuse = {},
                                      PixelLayout layout = PixelLayout::rgba);

// The number of blurred shadows this thread keeps.
std::size_t shadow_cache_size();
void clear_shadow_cache();

// How many translucent outlined glyph runs this thread has drawn (each faded once as a
// whole, so fill and outline do not add up where they overlap).
std::uint64_t glyph_layers_pushed();

// Whether this thread finds each block's commands through lists of the ones
// whose bounds meet the block (the default) or looks at every command of the list;
// the two draw the same commands, which tests compare.
void use_block_candidates(bool on);

// Whether this thread writes fills of whole pixels straight into its blocks (the
// default) or has cairo draw every fill; the two give the same bytes, which tests
// compare.
void use_direct_fills(bool on);

}  // namespace zib
