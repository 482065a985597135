// The application icon, a 512 x 512 PNG built into the program.
#pragma once

#include <string_view>

namespace zib {

std::string_view app_icon_png();

}  // namespace zib
