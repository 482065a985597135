// What the end-to-end tests do with the programs they start: start one with its
// output in a file, and wait for something it does to show.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zib::test {

// True once `done` holds, false when `limit` passed first; it is asked every 50 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Starts args[0] (a path) with its standard output and error in `output_file`
// (kept as the test's own when empty).
inline pid_t spawn(const std::vector<std::string>& args,
                   const std::filesystem::path& output_file = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!output_file.empty()) {
      int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace zib::test
