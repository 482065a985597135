/*
 * Decodes PNG bytes into tightly packed 8-bit RGBA through a gdk-pixbuf loader. The input is
 * written in one go, the loader is closed, and its picture is copied out row by row before the
 * loader is released. Failed decoding or an unexpected pixel format gives an empty result.
 */
#include "platform/png_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zib::platform {

std::optional<DecodedImage> decode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  std::optional<DecodedImage> out;
  auto* data = reinterpret_cast<const guchar*>(bytes.data());
  bool loaded = gdk_pixbuf_loader_write(loader, data, bytes.size(), nullptr);
  // Close comes first in the condition because a loader must be closed before its release, even
  // after a failed write.
  loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
  // The loader owns this pixbuf, so it must not be used after the unref below.
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    if (channels == 3 || channels == 4) {
      DecodedImage image;
      image.width = gdk_pixbuf_get_width(pixbuf);
      image.height = gdk_pixbuf_get_height(pixbuf);
      image.rgba.resize(std::size_t(image.width) * image.height * 4);
      for (int y = 0; y < image.height; ++y) {
        // Source rows may be padded, so they advance by stride; the output has no padding. At
        // width 10, pixel x=3, y=2 lands at byte (20 + 3) * 4 = 92.
        const guchar* row = pixels + std::size_t(y) * stride;
        for (int x = 0; x < image.width; ++x) {
          std::uint8_t* p = &image.rgba[(std::size_t(y) * image.width + x) * 4];
          p[0] = row[x * channels];
          p[1] = row[x * channels + 1];
          p[2] = row[x * channels + 2];
          p[3] = channels == 4 ? row[x * channels + 3] : 255;
        }
      }
      out = std::move(image);
    }
  }
  g_object_unref(loader);
  return out;
}

}  // namespace zib::platform
