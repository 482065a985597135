// Windows of the window layer: a platform window holds one surface that shows
// pixels we render ourselves, reports its events as the platform-neutral
// `WindowEvent`, and takes requests (show, hide, focus, redraw, present).
// Sizes and positions are physical (device) pixels unless a name says logical.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/numeric.h"
#include "platform/accessibility.h"

namespace zib::platform {

using WindowId = std::uint64_t;

// Modifier bits of `WindowEvent::modifiers`.
inline constexpr std::uint32_t kModShift = 1;
inline constexpr std::uint32_t kModCtrl = 2;
inline constexpr std::uint32_t kModAlt = 4;
inline constexpr std::uint32_t kModSuper = 8;

struct WindowEvent {
  enum class Kind {
    focus_gained,
    focus_lost,
    resized,
    moved,
    close_requested,
    redraw_requested,
    key_pressed,
    key_released,
    modifiers_changed,
    pointer_moved,
    pointer_left,
    button_pressed,
    button_released,
    wheel,
    file_hovered,
    files_hover_cancelled,
    file_dropped,
    scale_changed,
    ime_preedit,  // `text` is the composition so far ("" when it ended), `ime_cursor` in it
    ime_commit,   // `text` is the composed text to insert
    pinch,        // a touchpad pinch step: `pinch_delta` is its change of scale
  };
  Kind kind = Kind::redraw_requested;
  WindowId window = 0;
  double x = 0, y = 0;          // pointer position, physical pixels
  int width = 0, height = 0;    // resized: the inner size
  int button = 0;               // 1 left, 2 middle, 3 right
  std::uint32_t modifiers = 0;  // held modifiers (mod_* bits)
  // Keys: the logical key (X keysym), the physical key (the key's scan code,
  // independent of the layout), the text it types and whether it auto-repeats.
  std::uint32_t keysym = 0;
  std::uint32_t scancode = 0;
  std::string text;
  // Key presses: what the key types with no modifier held ("" when nothing).
  std::string base_text;
  bool repeat = false;
  // Wheel: line steps (true) or pixels.
  double dx = 0, dy = 0;
  bool line_delta = true;
  std::string path;            // file hovered or dropped
  std::size_t ime_cursor = 0;  // byte offset of the composition's cursor
  // Pinch: the scale of this step relative to the previous one, minus 1
  // (0.1: the fingers spread by a tenth since the last step).
  double pinch_delta = 0;
};

// Turns a pinch gesture's cumulative scale (1 when it begins) into the
// increments of `WindowEvent::pinch_delta`.
class PinchSteps {
 public:
  void begin() { last_scale_ = 1; }
  // The increment since the previous update; 0 for a scale that cannot be one.
  double update(double scale) {
    if (!(scale > 0) || !(last_scale_ > 0)) return 0;
    const double delta = scale / last_scale_ - 1;
    last_scale_ = scale;
    return delta;
  }

 private:
  double last_scale_ = 1;
};

// The pointer's shape over the window.
enum class PointerShape { arrow, hand, resize_ew, zoom_in };

struct PixelSize {
  int width = 0, height = 0;
};
struct PixelPoint {
  int x = 0, y = 0;
};
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowAttributes {
  std::string title;
  double width = 0, height = 0;  // logical pixels
  double min_width = 0, min_height = 0;
  double max_width = 0, max_height = 0;  // 0: no largest size
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  // Shows the pixels' alpha where the desktop composites windows (opaque
  // elsewhere).
  bool transparent = false;
  // A popup (alert card, tray menu): kept above, not in the task bar.
  bool popup = false;
  // A dialog (the alert card): kept above its owner, which it stays over, not
  // in the task bar, and able to take the keyboard focus.
  bool dialog = false;
  std::optional<WindowId> owner;       // the window a dialog belongs to
  std::optional<PixelPoint> position;  // outer position, physical pixels
  std::string_view icon_png;           // PNG bytes for the window icon (may be empty)
};

// A native tooltip: the text shown while the pointer rests in the rectangle
// (logical pixels of the window; left and top edges inside).
struct Tooltip {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
  bool operator==(const Tooltip&) const = default;
};

// A tooltip's rectangle in device pixels: each edge times the scale, cut to
// a whole pixel toward zero (NaN gives 0, values beyond the range its ends).
inline PixelRect tooltip_device_rect(const Tooltip& t, double scale) {
  const auto x0 = sat_cast<int>(t.x0 * scale), y0 = sat_cast<int>(t.y0 * scale);
  const auto x1 = sat_cast<int>(t.x1 * scale), y1 = sat_cast<int>(t.y1 * scale);
  auto span = [](int a, int b) {
    return sat_cast<int>(std::max(0.0, static_cast<double>(b) - static_cast<double>(a)));
  };
  return {x0, y0, span(x0, x1), span(y0, y1)};
}

class Window {
 public:
  virtual ~Window() = default;
  // Our own id, never reused within the process.
  virtual WindowId id() const = 0;
  // Device pixels per logical pixel.
  virtual double scale_factor() const = 0;
  virtual PixelSize inner_size() const = 0;
  virtual PixelPoint outer_position() const = 0;
  virtual bool visible() const = 0;
  virtual void set_visible(bool visible) = 0;
  // Resizes the inner area to a size in logical pixels.
  virtual void set_inner_size(double width, double height) = 0;
  virtual void set_outer_position(PixelPoint position) = 0;
  // The frame the desktop shows around the window (title bar and borders
  // included), physical pixels; the inner area alone while it has none.
  virtual PixelRect outer_frame() const = 0;
  // The work area (without panels and docks) of the monitor nearest the
  // window; none when unknown.
  virtual std::optional<PixelRect> work_area() const = 0;
  virtual void set_resizable(bool resizable) = 0;
  // The smallest and largest inner size in logical pixels (a largest of 0: none).
  virtual void set_size_limits(double min_width, double min_height, double max_width,
                               double max_height) = 0;
  // Replaces the window's tooltips: the first entry holding the pointer shows.
  virtual void set_native_tooltips(std::vector<Tooltip> tooltips) = 0;
  // Lets an input method compose text for this window (off by default).
  // While allowed, keys that only compose arrive as ime_preedit and
  // ime_commit; keys that type their own character still arrive as keys.
  virtual void set_ime_allowed(bool allowed) = 0;
  // Where the input method shows its candidates: the edited field, logical pixels.
  virtual void set_ime_cursor_area(double x, double y, double width, double height) = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual void focus() = 0;
  // The pointer's shape while it is over the window.
  virtual void set_cursor(PointerShape shape) { (void)shape; }
  // A RedrawRequested event follows on a later turn of the loop (coalesced).
  virtual void request_redraw() = 0;
  // Copies a rectangle of pixels (premultiplied RGBA, 8 bits per channel, top
  // row first, `stride` bytes per row) to the window's surface at (x, y) device
  // pixels and shows it; what falls outside the window is dropped.
  virtual void present_at(int x, int y, const std::uint8_t* pixels, int width, int height,
                          std::size_t stride) = 0;
  // The same from cairo's ARGB32 words (premultiplied, native-endian, `stride_px`
  // words per row), which a window over a cairo image surface copies as they
  // are. Elsewhere they are turned into RGBA bytes for present_at.
  virtual void present_argb32_at(int x, int y, const std::uint32_t* pixels, int width, int height,
                                 std::size_t stride_px) {
    if (pixels == nullptr || width <= 0 || height <= 0) return;
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    std::uint8_t* out = rgba.data();
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col, out += 4) {
        const std::uint32_t p = pixels[std::size_t(row) * stride_px + col];
        out[0] = std::uint8_t(p >> 16), out[1] = std::uint8_t(p >> 8), out[2] = std::uint8_t(p),
        out[3] = std::uint8_t(p >> 24);
      }
    }
    present_at(x, y, rgba.data(), width, height, std::size_t(width) * 4);
  }
  // The window's accessibility bridge, made before the window is first shown;
  // none where the platform has none. Requests come back through `sink`.
  virtual std::unique_ptr<A11yAdapter> attach_accessibility(A11ySink sink) {
    (void)sink;
    return nullptr;
  }
};

}  // namespace zib::platform
