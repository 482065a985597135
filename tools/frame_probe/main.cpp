// frame_probe FIXTURE.json [--png OUT.png]: builds the main window's frame from a
// fixture (the format is described in tests/draw/frame_probe.h) and prints its
// hit regions as TSV lines, then the digest of its drawing commands; with --png
// it also writes the rendered frame.
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "draw/frame_probe.h"
#include "render/command_info.h"
#include "render/png.h"
#include "render/rasterise.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: frame_probe FIXTURE.json [--png OUT.png]\n");
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "frame_probe: can't read %s\n", argv[1]);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const zib::test::ProbeResult r = zib::test::run_probe(text.str());
    std::fputs(r.regions_tsv.c_str(), stdout);
    std::printf("%s\n", r.digest.c_str());
    if (argc >= 4 && std::string(argv[2]) == "--png") {
      std::vector<zib::Rect> bounds;
      for (const auto& c : r.frame.display.commands) bounds.push_back(zib::command_bounds(c));
      const zib::Pixmap pixels = zib::rasterise_region(r.frame.display.commands, bounds, 0, 0,
                                                       std::uint16_t(r.width * r.scale),
                                                       std::uint16_t(r.height * r.scale), r.scale);
      if (auto written = zib::write_png(pixels, argv[3]); !written) {
        std::fprintf(stderr, "frame_probe: %s\n", written.error().text.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frame_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
