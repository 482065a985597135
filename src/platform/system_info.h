// What the program says about the machine it runs on.
#pragma once

#include <string>

namespace zib::platform {

// The kernel's release text (`uname -r`), or "0" when it cannot be read.
std::string kernel_release();

}  // namespace zib::platform
