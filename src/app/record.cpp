#include "app/record.h"

#include "log/log.h"

namespace zib {

void toggle_record(AppState&, platform::EventLoop&) {
  log_line("record: not wired yet");
}

void discard_take(AppState&, platform::EventLoop&) {}

}  // namespace zib
