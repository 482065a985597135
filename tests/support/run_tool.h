// Runs an independent command-line reader (ffprobe, sox, mutagen, ...) on a file
// a test wrote, and gives back what it printed on standard output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zib::test {

// The argument quoted for the shell.
inline std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Standard output of the command, or none when it could not run or exited non-zero.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& arg : argv) command += shell_quote(arg) + " ";
  command += "2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// What a shell command line prints on standard output, whatever its exit
// status; empty when it cannot run.
inline std::string shell_output(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline bool tool_exists(const std::string& name) {
  return run_tool({"sh", "-c", "command -v " + shell_quote(name)}).has_value();
}

}  // namespace zib::test
