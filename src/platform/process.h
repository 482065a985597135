// What the program asks of its own process: random bytes and its arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zib::platform {

// Fills the buffer from the kernel's random source (getrandom, then
// /dev/urandom). False when neither delivers every byte.
bool fill_random(std::span<std::byte> out);

// The process's first command-line argument after the program path ("" when
// there is none), read once from the kernel's record of the command line.
const std::string& first_argument();

// The home folder of the account running the process, from the user database
// ("/" when it names none); for when HOME is not set.
std::string account_home_dir();

}  // namespace zib::platform
