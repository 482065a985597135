// Which dropped things are audio files to import, and in which order: the
// program's own render folders are skipped, a dropped folder gives the audio
// files directly inside it in natural name order (names starting with "." left
// out), and only the 20 importable extensions count.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zib {

inline constexpr std::size_t kDropLimit = 50;  // files a drop may import at a time

// The file name's text after its last period, lower-cased, is importable.
bool has_importable_extension(const std::filesystem::path& path);

// Inside the render folder or the Handed Out folder (component by component;
// the folder itself counts): a render of a clip that already exists.
bool is_own_output(const std::filesystem::path& path);

// Natural order of file names: lower-cased, digit runs by value (then the run
// with fewer leading zeros first), other runs bytewise.
bool natural_name_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The audio files the paths give, in drop order, each folder's in natural order.
std::vector<std::filesystem::path> expand_dropped_paths(std::span<const std::string> paths);

}  // namespace zib
