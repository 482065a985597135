// The program's entry.
#include <csignal>
#include <cstdio>

#include "diag/log.h"

int main(int, char**) {
  std::signal(SIGPIPE, SIG_IGN);
  zib::log_line("[app] started");
  std::fflush(nullptr);
  return 0;
}
