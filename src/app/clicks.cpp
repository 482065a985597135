#include "app/clicks.h"

#include "app/record.h"
#include "app/sources.h"

namespace zib {

void activate_element(AppState& app, platform::EventLoop& loop, UiElement element) {
  switch (element.kind) {
    case UiKind::Record:
      toggle_record(app, loop);
      break;
    case UiKind::Source:
      app.surfaces.source_picker_open = !app.surfaces.source_picker_open;
      if (app.surfaces.source_picker_open) {
        refresh_sources(app);
        start_mic_listing(app);
      }
      break;
    case UiKind::Discard:
      discard_take(app, loop);
      break;
    case UiKind::MacPart:
    case UiKind::AllMacAudio:
    case UiKind::App:
    case UiKind::InputsPart:
    case UiKind::Input:
      choose_source(app, element);
      break;
    case UiKind::InputPair:
      pair_inputs(app);
      break;
    case UiKind::TrySong:
      try_demo_song(app);
      break;
    case UiKind::FirstRunButton:
      press_first_run_button(app);
      break;
    default:
      break;
  }
}

}  // namespace zib
