// Draws the application icon, 512 x 512 pixels: a dark rounded tile with a
// row of waveform bars and the red record dot over them. Writes the PNG to the
// path given as the only argument.
//
//   c++ -std=c++17 draw_icon.cpp $(pkg-config --cflags --libs cairo) -o draw_icon
//   ./draw_icon ../../assets/icon/zib-icon-512.png
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int size = 512;

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void rgb(cairo_t* cr, int hex, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0,
                        (hex & 0xFF) / 255.0, alpha);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icon OUT.png\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);

  // The tile: the window's dark colours, lighter at the top.
  rounded_rect(cr, 16, 16, size - 32, size - 32, 112);
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 16, 0, size - 16);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0x2A / 255.0, 0x2A / 255.0, 0x2A / 255.0);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0x14 / 255.0, 0x14 / 255.0, 0x14 / 255.0);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  cairo_pattern_destroy(tile);

  // Waveform bars across the middle, tallest near the centre.
  constexpr int bars = 15;
  constexpr double bar_width = 16, gap = 10;
  double total = bars * bar_width + (bars - 1) * gap;
  double x0 = (size - total) / 2;
  for (int i = 0; i < bars; ++i) {
    double t = (i - (bars - 1) / 2.0) / ((bars - 1) / 2.0);
    double envelope = std::exp(-2.2 * t * t);
    double wobble = 0.55 + 0.45 * std::fabs(std::sin(i * 1.7 + 0.4));
    double h = 40 + 250 * envelope * wobble;
    double x = x0 + i * (bar_width + gap);
    rounded_rect(cr, x, size / 2.0 - h / 2, bar_width, h, bar_width / 2);
    rgb(cr, 0xE6E2DA, 0.92);
    cairo_fill(cr);
  }

  // The record dot with a dark ring that separates it from the bars.
  cairo_arc(cr, size / 2.0, size / 2.0, 104, 0, 2 * M_PI);
  rgb(cr, 0x1A1A1A);
  cairo_fill(cr);
  cairo_arc(cr, size / 2.0, size / 2.0, 84, 0, 2 * M_PI);
  cairo_pattern_t* dot =
      cairo_pattern_create_radial(size / 2.0 - 24, size / 2.0 - 30, 8, size / 2.0, size / 2.0, 84);
  cairo_pattern_add_color_stop_rgb(dot, 0, 0xE5 / 255.0, 0x39 / 255.0, 0x2C / 255.0);
  cairo_pattern_add_color_stop_rgb(dot, 1, 0xB5 / 255.0, 0x23 / 255.0, 0x1A / 255.0);
  cairo_set_source(cr, dot);
  cairo_fill(cr);

  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icon: %s\n", cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
