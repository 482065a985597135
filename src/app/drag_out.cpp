// Dragging a clip's cached render out of the main window into another program.
#include <fmt/format.h>

#include "app/handout.h"
#include "draw/drag_image.h"
#include "log/log.h"
#include "usage/usage.h"

namespace zib {

void drag_clip_out(AppState& app, std::size_t row) {
  // The row may be out of date by the time the drag begins, so it is checked before use.
  if (row >= app.library.records.size()) return;
  const Recording clip = app.library.records[row];
  // The key is built from the settings as they are now, so a render made before the format was
  // changed isn't found.
  const RenderKey key =
      render_cache_key(clip, export_format_from_settings(app.settings),
                       studio_from_settings(app.settings), app.normalize_volume_flag);
  auto cached = cached_render(app.handout.cache, key);
  if (!cached) return;
  const std::filesystem::path file = mark_handout_kept(app.handout.cache, *cached);
  // Cleared only once a render is found; on a miss the mark stays, so `arm_drag` can still arm
  // this drag when the render is ready.
  app.handout.drag_out_started = false;
  queue_usage_event(app.usage, "clip_dragged", {{"format", json::Value(export_format_name(file))}});
  if (!app.main_window || !app.ports.shell) return;

  const double scale = app.main_window->scale_factor();
  platform::DragImage image;
  // Without `app.text` the image stays empty and the drag goes ahead.
  if (app.text) {
    const DragImagePicture picture =
        build_drag_image(*app.text, file.filename().string(),
                         (clip.out_f - clip.in_f) * clip.duration, app.high_contrast_on);
    DragImagePixels pixels = rasterise_drag_image(picture, scale);
    const auto rgba = pixels.pixels.pixels();
    // Copied because `pixels` ends with this block, while the image is used after it.
    image.rgba.assign(rgba.begin(), rgba.end());
    image.width = pixels.pixels.width();
    image.height = pixels.pixels.height();
    image.hot_x = pixels.hot_x;
    image.hot_y = pixels.hot_y;
  }
  log_line(fmt::format("[export] dragging {}", file.string()));
  const bool started =
      app.ports.shell->drag_file_out(*app.main_window, file, image, [](bool dropped) {
        log_line(dropped ? "[export] drag dropped" : "[export] drag cancelled");
      });
  if (!started) log_line("[export] drag cancelled");
}

}  // namespace zib
