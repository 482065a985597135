#include "app/clicks.h"

namespace zib {

void activate_element(AppState&, platform::EventLoop&, UiElement) {}

}  // namespace zib
