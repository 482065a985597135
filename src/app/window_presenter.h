// The renderer's presenter for a platform window: each presented rectangle is
// copied into the window's surface, which shows it.
#pragma once

#include "platform/window.h"
#include "render/frame_renderer.h"

namespace zib {

class WindowPresenter final : public Presenter {
 public:
  explicit WindowPresenter(platform::Window& window) : window_(window) {}
  // Blocks are drawn as ARGB32, the layout of the window's surface: the rows
  // go across without being converted.
  PixelLayout layout() const override { return PixelLayout::argb32; }
  void present(std::span<const PresentedRegion> regions) override {
    for (const PresentedRegion& r : regions) {
      window_.present_argb32_at(r.rect.x, r.rect.y,
                                reinterpret_cast<const std::uint32_t*>(r.pixels.pixels().data()),
                                r.pixels.width(), r.pixels.height(), r.pixels.width());
    }
  }

 private:
  platform::Window& window_;
};

// The target the renderer draws a window's frame into.
inline RenderTarget render_target(platform::Window& window, std::uint64_t render_id,
                                  Presenter& presenter) {
  platform::PixelSize size = window.inner_size();
  RenderTarget target;
  target.window_id = render_id;
  target.scale = window.scale_factor();
  target.width = static_cast<std::uint32_t>(std::max(size.width, 0));
  target.height = static_cast<std::uint32_t>(std::max(size.height, 0));
  target.presenter = &presenter;
  return target;
}

// Renders a popup's whole picture into its window (each popup is drawn from one
// display list, like the main window).
inline void present_display_list(platform::Window& window, std::uint64_t render_id,
                                 const DisplayList& list) {
  WindowPresenter presenter(window);
  render_window(render_target(window, render_id, presenter), list);
}

}  // namespace zib
