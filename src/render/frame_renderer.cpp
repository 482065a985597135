#include "render/frame_renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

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
constexpr std::size_t kSpareBuffers = 16;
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

  bool full = !old || old->scale != s || old->width != W || old->height != H || epoch == 0 ||
              epoch != old->epoch;
  if (!full) {
    const std::size_t common = std::min(old->hashes.size(), record.hashes.size());
    for (std::size_t i = 0; i < common && !full; ++i)
      full = old->hashes[i].second != record.hashes[i].second;
  }
  if (!full && old->hashes == record.hashes) {
    slot = std::move(*old);
    slot.epoch = epoch;
    return;
  }
  // A full repaint draws every block from the start; what was kept from an
  // earlier list is not trusted across one.
  if (!full) record.blocks = std::move(old->blocks);

  // A command whose hash is the one at its place last frame is the same command,
  // with the same bounds.
  record.bounds.resize(commands.size());
  const std::size_t known = old ? std::min(old->bounds.size(), old->hashes.size()) : 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    record.bounds[i] = i < known && old->hashes[i].first == record.hashes[i].first
                           ? old->bounds[i]
                           : command_bounds(commands[i]);
  }

  std::vector<DirtyRect> rects;
  std::vector<CommandChange> changes;  // ascending by index
  if (full) {
    // A pixmap side holds at most 65535 pixels; no real window comes near that.
    rects.push_back({0, 0, std::int32_t(std::min<std::uint32_t>(W, 65535)),
                     std::int32_t(std::min<std::uint32_t>(H, 65535))});
  } else {
    TileGrid grid(W, H, s);
    const std::size_t n_old = old->hashes.size(), n_new = record.hashes.size();
    for (std::size_t i = 0; i < std::max(n_old, n_new); ++i) {
      if (i < n_old && i < n_new && old->hashes[i].first == record.hashes[i].first) continue;
      CommandChange& change = changes.emplace_back();
      change.index = i;
      if (i < n_old) change.was = old->bounds[i];
      if (i < n_new) change.now = record.bounds[i];
      if (change.was) grid.mark(*change.was);
      if (change.now) grid.mark(*change.now);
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
