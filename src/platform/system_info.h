// What the program says about the machine it runs on and about the person
// using it (the names a report must leave out).
#pragma once

#include <optional>
#include <string>

namespace zib::platform {

// The kernel's release text (`uname -r`), or "0" when it cannot be read.
std::string kernel_release();

// The distribution's name as /etc/os-release gives it (PRETTY_NAME); none when
// it cannot be read.
std::optional<std::string> os_pretty_name();

// The account of this process from the user database: its login name, its
// home folder and the person's full name (the first field of the comment).
// Each is empty when unknown.
struct AccountNames {
  std::string login, home, full_name;
};
AccountNames account_names();

// How many processors this process may run on (its affinity mask; at least 1).
unsigned usable_processors();

}  // namespace zib::platform
