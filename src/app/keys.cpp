#include "app/keys.h"

namespace zib {

void on_key_event(AppState&, platform::EventLoop&, const platform::WindowEvent&) {}
void run_command(AppState&, platform::EventLoop&, std::string_view) {}

}  // namespace zib
