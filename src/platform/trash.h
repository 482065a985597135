// The desktop's trash (the Recycle Bin of the program's texts). An interface, so
// that tests can inject a trash that refuses chosen entries.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zib::platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves one file or folder into the trash, where the user can restore it.
  virtual Result<void> send_to_trash(const std::filesystem::path& path) = 0;
};

// The user's desktop trash (freedesktop.org trash through GIO).
Trash& desktop_trash();

}  // namespace zib::platform
