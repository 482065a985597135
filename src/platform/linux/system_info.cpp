#include "platform/system_info.h"

#include <sys/utsname.h>

namespace zib::platform {

std::string kernel_release() {
  utsname names{};
  if (::uname(&names) != 0 || names.release[0] == '\0') return "0";
  return names.release;
}

}  // namespace zib::platform
