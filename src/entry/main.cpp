// The program's entry: the desktop application, a client that hands a request
// to the running instance, or a helper process, by its command line.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "entry/entry.h"
#include "platform/process_info.h"
#include "state/app_state.h"

int main(int argc, char** argv) {
  (void)zib::process_start_instant();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  int status = zib::run_program(args);
  // No teardown: threads that are never joined and the application state live
  // until the process ends.
  zib::platform::end_process(status);
}
