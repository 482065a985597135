#include "render/frame_renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "render/argb32.h"
#include "render/command_info.h"
#include "render/rasterise.h"

namespace zib {

namespace {

constexpr std::uint32_t kTile = 32;
constexpr std::size_t kHistoryWindows = 3;

std::atomic<std::uint64_t> g_repaint_epoch{1};
std::atomic<std::uint64_t> g_next_window_id{1};

struct FrameRecord {
  std::vector<std::pair<std::uint64_t, std::uint8_t>> hashes;  // (hash, layer class)
  std::vector<Rect> bounds;
  double scale = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t epoch = 0;
  BlockCache blocks;  // valid for `hashes`
};

struct HistoryEntry {
  std::uint64_t window_id;
  FrameRecord record;
};

thread_local std::vector<HistoryEntry> tls_frame_history;  // most recent first

// The pixel buffers of the last frame's regions, reused by the next frame: a
// fresh buffer would be cleared (and its pages faulted in) only to be overwritten.
constexpr std::size_t kSpareBuffers = 64;
thread_local std::vector<std::vector<std::uint8_t>> tls_spare_pixels;

// The smallest spare buffer that holds `bytes` (growing one fills the new part),
// else the largest, else an empty one.
std::vector<std::uint8_t> take_spare_pixels(std::size_t bytes) {
  if (tls_spare_pixels.empty()) return {};
  auto best = tls_spare_pixels.begin();
  for (auto it = tls_spare_pixels.begin(); it != tls_spare_pixels.end(); ++it) {
    const bool fits = it->size() >= bytes, best_fits = best->size() >= bytes;
    if (fits ? !best_fits || it->size() < best->size() : !best_fits && it->size() > best->size())
      best = it;
  }
  std::vector<std::uint8_t> buffer = std::move(*best);
  tls_spare_pixels.erase(best);
  return buffer;
}

void keep_spare_pixels(std::vector<PresentedRegion>& regions) {
  for (PresentedRegion& region : regions) {
    if (tls_spare_pixels.size() >= kSpareBuffers) break;
    std::vector<std::uint8_t> buffer = std::move(region.pixels).release_pixels();
    if (!buffer.empty()) tls_spare_pixels.push_back(std::move(buffer));
  }
}

Rect united(const Rect& a, const Rect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Empty when the two do not meet.
Rect intersected(const Rect& a, const Rect& b) {
  const Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
               std::min(a.y1, b.y1)};
  return r.x1 < r.x0 || r.y1 < r.y0 ? Rect{} : r;
}

void grow(std::optional<Rect>& box, const Rect& by) {
  box = box ? united(*box, by) : by;
}

// A layer changes pixels only where what it holds draws: a layer's push and pop
// get its clip's box cut to its contents' boxes (a fade's clip is boundless, and
// its opacity stepping would otherwise repaint the whole window). `bounds` holds
// each command's own box, the clip's for a push.
void bound_layers(std::span<const DrawCommand> commands, std::vector<Rect>& bounds) {
  struct Open {
    std::size_t push;
    std::optional<Rect> contents;
  };
  std::vector<Open> open;
  auto close = [&](std::optional<std::size_t> pop) {
    const Open layer = open.back();
    open.pop_back();
    Rect& box = bounds[layer.push];
    box = layer.contents ? intersected(box, *layer.contents) : Rect{};
    if (pop) bounds[*pop] = box;
    if (!open.empty() && layer.contents) grow(open.back().contents, box);
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::uint8_t kind = layer_class(commands[i]);
    if (kind == 1) {
      open.push_back({i, std::nullopt});
    } else if (kind == 2) {
      if (!open.empty()) close(i);
    } else if (!open.empty()) {
      grow(open.back().contents, bounds[i]);
    }
  }
  while (!open.empty()) close(std::nullopt);
}

// Where the new list's commands were in the last frame's: at the same index up to
// `front`, the first place their layers differ, and at the same distance from the
// end from `new_back` on (`old_back` in the old list). Between them both lists
// count as changed wholesale; with the same layers throughout, all three are the
// new list's length and every command is compared with the one at its index.
struct Alignment {
  std::size_t front = 0, old_back = 0, new_back = 0;
  // The old index of new command i, if it lies outside the changed middle.
  std::optional<std::size_t> old_index(std::size_t i) const {
    if (i < front) return i;
    if (i >= new_back) return i - new_back + old_back;
    return std::nullopt;
  }
};

Alignment align(const std::vector<std::pair<std::uint64_t, std::uint8_t>>& old,
                const std::vector<std::pair<std::uint64_t, std::uint8_t>>& now) {
  const std::size_t common = std::min(old.size(), now.size());
  std::size_t front = 0;
  while (front < common && old[front].second == now[front].second) ++front;
  if (front == common && old.size() == now.size()) return {front, front, front};
  std::size_t back = 0;
  while (back < common - front &&
         old[old.size() - 1 - back].second == now[now.size() - 1 - back].second)
    ++back;
  return {front, old.size() - back, now.size() - back};
}

}  // namespace

std::uint64_t new_window_id() {
  return g_next_window_id.fetch_add(1);
}
void bump_repaint_epoch() {
  g_repaint_epoch.fetch_add(1);
}
std::uint64_t repaint_epoch() {
  return g_repaint_epoch.load();
}

void forget_window(std::uint64_t window_id) {
  std::erase_if(tls_frame_history, [&](const HistoryEntry& e) { return e.window_id == window_id; });
}

TileGrid::TileGrid(std::uint32_t width, std::uint32_t height, double scale)
    : width_(width),
      height_(height),
      columns_((width + kTile - 1) / kTile),
      rows_((height + kTile - 1) / kTile),
      scale_(scale),
      dirty_(std::size_t(columns_) * rows_, 0) {}

void TileGrid::mark(const Rect& r) {
  if ((r.y1 - r.y0) * (r.x1 - r.x0) == 0) return;
  const double left = std::floor(r.x0 * scale_), top = std::floor(r.y0 * scale_);
  const double right = std::ceil(r.x1 * scale_), bottom = std::ceil(r.y1 * scale_);
  // NaN fails every comparison below and marks nothing.
  if (!(right > 0 && bottom > 0 && left < width_ && top < height_)) return;
  const auto l = static_cast<std::uint32_t>(std::max(left, 0.0));
  const auto t = static_cast<std::uint32_t>(std::max(top, 0.0));
  const auto rr = static_cast<std::uint32_t>(std::min(right, double(width_)));
  const auto bb = static_cast<std::uint32_t>(std::min(bottom, double(height_)));
  for (std::uint32_t row = t / kTile; row <= (bb - 1) / kTile; ++row) {
    for (std::uint32_t col = l / kTile; col <= (rr - 1) / kTile; ++col)
      dirty_[row * columns_ + col] = 1;
  }
}

std::vector<DirtyRect> TileGrid::rectangles() const {
  std::vector<DirtyRect> rects;
  for (std::uint32_t row = 0; row < rows_; ++row) {
    std::uint32_t col = 0;
    while (col < columns_) {
      if (!dirty_[row * columns_ + col]) {
        ++col;
        continue;
      }
      const std::uint32_t c0 = col;
      while (col < columns_ && dirty_[row * columns_ + col]) ++col;
      const auto x = std::int32_t(kTile * c0);
      const auto width = std::int32_t(std::min(kTile * col, width_)) - x;
      const auto top = std::int32_t(kTile * row);
      const auto bottom = std::int32_t(std::min(kTile * row + kTile, height_));
      auto grows = std::find_if(rects.begin(), rects.end(), [&](const DirtyRect& r) {
        return r.x == x && r.width == width && r.y + r.height == top;
      });
      if (grows != rects.end()) {
        grows->height = bottom - grows->y;
      } else {
        rects.push_back({x, top, width, bottom - top});
      }
    }
  }
  return rects;
}

void render_window(const RenderTarget& window, const DisplayList& list) {
  const double s = window.scale;
  const std::uint32_t W = window.width, H = window.height;
  if (W == 0 || H == 0) return;
  const std::uint64_t epoch = window.on_owner_thread ? repaint_epoch() : 0;

  const auto& commands = list.commands;
  FrameRecord record;
  record.hashes.reserve(commands.size());
  for (const DrawCommand& c : commands)
    record.hashes.emplace_back(command_change_hash(c), layer_class(c));
  record.scale = s;
  record.width = W;
  record.height = H;

  std::optional<FrameRecord> old;
  if (auto it =
          std::find_if(tls_frame_history.begin(), tls_frame_history.end(),
                       [&](const HistoryEntry& e) { return e.window_id == window.window_id; });
      it != tls_frame_history.end()) {
    old = std::move(it->record);
    tls_frame_history.erase(it);
  }
  tls_frame_history.insert(tls_frame_history.begin(), HistoryEntry{window.window_id, {}});
  if (tls_frame_history.size() > kHistoryWindows) tls_frame_history.resize(kHistoryWindows);
  FrameRecord& slot = tls_frame_history.front().record;

  const bool full = !old || old->scale != s || old->width != W || old->height != H || epoch == 0 ||
                    epoch != old->epoch;
  if (!full && old->hashes == record.hashes) {
    slot = std::move(*old);
    slot.epoch = epoch;
    return;
  }
  const Alignment aligned = full ? Alignment{} : align(old->hashes, record.hashes);

  // A command whose hash is the one at its aligned place last frame is the same
  // command, with the same bounds (a push's own box is its clip's, recomputed).
  record.bounds.resize(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto j = full ? std::nullopt : aligned.old_index(i);
    record.bounds[i] = j && *j < old->bounds.size() &&
                               old->hashes[*j].first == record.hashes[i].first &&
                               record.hashes[i].second == 0
                           ? old->bounds[*j]
                           : command_bounds(commands[i]);
  }
  bound_layers(commands, record.bounds);

  std::vector<DirtyRect> rects;
  std::vector<CommandChange> changes;  // ascending by index
  if (full) {
    // A pixmap side holds at most 65535 pixels; no real window comes near that.
    rects.push_back({0, 0, std::int32_t(std::min<std::uint32_t>(W, 65535)),
                     std::int32_t(std::min<std::uint32_t>(H, 65535))});
  } else {
    // What was kept of the blocks follows the commands to their new places; a
    // full repaint draws every block from the start instead.
    record.blocks = std::move(old->blocks);
    record.blocks.realign(aligned.front, aligned.old_back, aligned.new_back);
    TileGrid grid(W, H, s);
    auto change = [&](std::size_t index, std::optional<std::size_t> was,
                      std::optional<std::size_t> now) {
      CommandChange& c = changes.emplace_back();
      c.index = index;
      if (was) c.was = old->bounds[*was];
      if (now) c.now = record.bounds[*now];
      if (c.was) grid.mark(*c.was);
      if (c.now) grid.mark(*c.now);
    };
    const std::size_t n_new = record.hashes.size();
    for (std::size_t i = 0; i < aligned.front; ++i) {
      if (old->hashes[i].first != record.hashes[i].first) change(i, i, i);
    }
    // The changed middle: a command dropped from it counts at the place where
    // the new list goes on, so blocks it reached are redrawn from there.
    const std::size_t old_middle = aligned.old_back - aligned.front;
    const std::size_t new_middle = aligned.new_back - aligned.front;
    for (std::size_t k = 0; k < std::max(old_middle, new_middle); ++k) {
      change(aligned.front + std::min(k, new_middle),
             k < old_middle ? std::optional(aligned.front + k) : std::nullopt,
             k < new_middle ? std::optional(aligned.front + k) : std::nullopt);
    }
    for (std::size_t i = aligned.new_back; i < n_new; ++i) {
      const std::size_t j = i - aligned.new_back + aligned.old_back;
      if (old->hashes[j].first != record.hashes[i].first) change(i, j, i);
    }
    record.blocks.forget_changed(changes, n_new, s);
    rects = grid.rectangles();
    if (rects.empty()) {
      record.epoch = old->epoch;
      slot = std::move(record);
      return;
    }
  }

  std::vector<RegionRequest> requests;
  requests.reserve(rects.size());
  for (const DirtyRect& r : rects) {
    requests.push_back({std::uint32_t(r.x), std::uint32_t(r.y), static_cast<std::uint16_t>(r.width),
                        static_cast<std::uint16_t>(r.height),
                        take_spare_pixels(std::size_t(r.width) * r.height * 4)});
  }
  std::vector<Pixmap> pixels =
      rasterise_regions(commands, record.bounds, requests, s, {&record.blocks, changes},
                        window.presenter ? window.presenter->layout() : PixelLayout::rgba);
  std::vector<PresentedRegion> regions;
  regions.reserve(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i)
    regions.push_back({rects[i], std::move(pixels[i])});
  std::uint64_t presented_epoch = 0;
  if (window.on_owner_thread) {
    std::vector<PresentedRegion> visible;
    for (auto& region : regions) {
      if (region.rect.width > 0 && region.rect.height > 0) visible.push_back(std::move(region));
    }
    if (window.presenter) window.presenter->present(visible);
    presented_epoch = repaint_epoch();
    keep_spare_pixels(visible);
  }
  keep_spare_pixels(regions);
  record.epoch = presented_epoch;
  slot = std::move(record);
}

MemoryPresenter::MemoryPresenter(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : layout_(layout) {
  resize(width, height);
}

std::vector<std::uint8_t> MemoryPresenter::pixels() const {
  if (layout_ == PixelLayout::rgba) return pixels_;
  std::vector<std::uint8_t> rgba(pixels_.size());
  argb32_row_to_rgba(pixels_.data(), rgba.data(), int(pixels_.size() / 4));
  return rgba;
}

void MemoryPresenter::resize(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  pixels_.assign(std::size_t(width) * height * 4, 0);
}

void MemoryPresenter::present(std::span<const PresentedRegion> regions) {
  ++frames_;
  last_rects_.clear();
  for (const PresentedRegion& region : regions) {
    last_rects_.push_back(region.rect);
    const DirtyRect& r = region.rect;
    for (int row = 0; row < r.height && std::uint32_t(r.y + row) < height_; ++row) {
      const int cols = std::min<int>(r.width, int(width_) - r.x);
      if (cols <= 0) break;
      std::memcpy(pixels_.data() + (std::size_t(r.y + row) * width_ + r.x) * 4,
                  region.pixels.pixels().data() + std::size_t(row) * region.pixels.width() * 4,
                  std::size_t(cols) * 4);
    }
  }
}

}  // namespace zib
