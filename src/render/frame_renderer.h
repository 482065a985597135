// Puts one DisplayList on the screen of one window, redrawing only the 32 × 32
// device-pixel tiles whose commands changed since the window's last frame. The
// pixels go to the window through a Presenter, so the window layer (or a test)
// decides where they end up.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "render/display_list.h"
#include "render/rasterise.h"

namespace zib {

// A rectangle of device pixels.
struct DirtyRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

struct PresentedRegion {
  DirtyRect rect;
  Pixmap pixels;  // rect.width × rect.height, in the presenter's layout()
};

// Receives the pixels of one frame: the rectangles to replace, in order. A
// presenter over a cairo image surface asks for ARGB32 and copies each row as it
// is (blocks are drawn in that layout, so nothing is converted on the way).
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual PixelLayout layout() const { return PixelLayout::rgba; }
  virtual void present(std::span<const PresentedRegion> regions) = 0;
};

// A window as the renderer sees it.
struct RenderTarget {
  std::uint64_t window_id = 0;  // our own id (new_window_id), never reused
  double scale = 1;             // device pixels per logical pixel
  std::uint32_t width = 0;      // client size in device pixels
  std::uint32_t height = 0;
  bool on_owner_thread = true;  // false: rasterise and remember, but present nothing
  Presenter* presenter = nullptr;
};

std::uint64_t new_window_id();

// Every event after which the system may have lost a window's pixels (resize,
// show, scale change) bumps this; the next frame of every window is then full.
void bump_repaint_epoch();
std::uint64_t repaint_epoch();

void render_window(const RenderTarget& window, const DisplayList& list);

// Drops the window's remembered frame (when the window is destroyed).
void forget_window(std::uint64_t window_id);

// Tile grid and rectangle joining, exposed for tests.
class TileGrid {
 public:
  TileGrid(std::uint32_t width, std::uint32_t height, double scale);
  void mark(const Rect& logical);
  std::vector<DirtyRect> rectangles() const;

 private:
  std::uint32_t width_, height_, columns_, rows_;
  double scale_;
  std::vector<std::uint8_t> dirty_;
};

// An in-memory window surface: keeps the whole picture and what each frame
// presented. It takes pixels in `layout` (by default ARGB32, as a window's cairo
// surface does) and keeps them so.
class MemoryPresenter final : public Presenter {
 public:
  MemoryPresenter(std::uint32_t width, std::uint32_t height,
                  PixelLayout layout = PixelLayout::argb32);
  void resize(std::uint32_t width, std::uint32_t height);
  PixelLayout layout() const override { return layout_; }
  void present(std::span<const PresentedRegion> regions) override;

  std::vector<std::uint8_t> pixels() const;  // RGBA, top row first, whatever the layout
  const std::vector<DirtyRect>& last_rects() const { return last_rects_; }
  int frames_presented() const { return frames_; }

 private:
  std::uint32_t width_, height_;
  PixelLayout layout_;
  std::vector<std::uint8_t> pixels_;
  std::vector<DirtyRect> last_rects_;
  int frames_ = 0;
};

}  // namespace zib
