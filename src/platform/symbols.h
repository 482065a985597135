// Names for the addresses of the program's own image, for crash reports: the
// image's build id (so that offsets from an earlier run are only named when
// they come from the same build) and the function that holds an offset, read
// from the image's symbol table where the build kept one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zib::platform {

// The GNU build id of the program's own image in lower-case hexadecimal; empty
// when the image carries none.
std::string own_build_id();

// The demangled name of the function of the program's own image whose code
// holds `offset` (from the image's load address); none when the image keeps no
// symbol there. The symbol table is read once, on first use.
std::optional<std::string> own_function_at(std::uintptr_t offset);

}  // namespace zib::platform
