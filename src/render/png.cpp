/*
 * Saves and loads pixmaps as PNG files by way of a cairo ARGB32 image surface, which does the
 * encoding and decoding. Both directions convert between the pixmap and that surface, and both
 * report cairo's failures as errors that name the path. Each exit destroys the surface it still
 * holds.
 */
#include "render/png.h"

#include <cairo.h>

#include "render/argb32.h"

namespace zib {

Result<void> write_png(const Pixmap& pixmap, const std::filesystem::path& path) {
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width(), pixmap.height());
  cairo_surface_flush(s);
  // A surface that could not be created has no data; the copy is skipped and the write below
  // returns the surface's error.
  if (cairo_image_surface_get_data(s)) {
    copy_pixmap_to_argb32(pixmap, cairo_image_surface_get_data(s),
                          cairo_image_surface_get_stride(s), 0, 0);
  }
  cairo_surface_mark_dirty(s);
  const cairo_status_t status = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (status != CAIRO_STATUS_SUCCESS) {
    return fail(
        Error::other("can't write " + path.string() + ": " + cairo_status_to_string(status)));
  }
  return {};
}

Result<Pixmap> read_png(const std::filesystem::path& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    const std::string why = cairo_status_to_string(cairo_surface_status(s));
    cairo_surface_destroy(s);
    return fail(Error::invalid("can't read " + path.string() + ": " + why));
  }
  cairo_surface_t* argb = s;
  // An opaque PNG may load as RGB24, but the conversion below reads ARGB32, so any other format is
  // repainted first.
  if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                      cairo_image_surface_get_height(s));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // From here argb is the one surface left to release, whether or not a repaint was needed.
    cairo_surface_destroy(s);
  }
  cairo_surface_flush(argb);
  const int w = cairo_image_surface_get_width(argb), h = cairo_image_surface_get_height(argb);
  if (w > 65535 || h > 65535) {
    cairo_surface_destroy(argb);
    return fail(Error::invalid(path.string() + " is too large"));
  }
  Pixmap out = pixmap_from_argb32(cairo_image_surface_get_data(argb),
                                  cairo_image_surface_get_stride(argb), w, h);
  cairo_surface_destroy(argb);
  return out;
}

}  // namespace zib
