#include "app/icon.h"

// The PNG's bytes, placed by the assembler from the committed asset.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global zib_app_icon_png_start\n"
    "zib_app_icon_png_start:\n"
    ".incbin \"" ZIB_APP_ICON_PATH
    "\"\n"
    ".global zib_app_icon_png_end\n"
    "zib_app_icon_png_end:\n"
    ".previous\n");

extern "C" const char zib_app_icon_png_start[];
extern "C" const char zib_app_icon_png_end[];

namespace zib {

std::string_view app_icon_png() {
  return std::string_view(zib_app_icon_png_start,
                          static_cast<std::size_t>(zib_app_icon_png_end - zib_app_icon_png_start));
}

}  // namespace zib
