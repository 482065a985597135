// log_writer <mode> <count> <tag>: logs <count> numbered lines tagged <tag>.
// <mode> is the first argument the log sees ("--analyze", "--live", "plain").
#include <cstdlib>
#include <string>

#include "log/log.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int count = std::atoi(argv[2]);
  std::string tag = argv[3];
  for (int i = 0; i < count; ++i) {
    zib::log_line("[test] " + tag + " " + std::to_string(i) + " " + std::string(60, 'x'));
  }
  return 0;
}
