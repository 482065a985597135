#include "app/playback.h"

namespace zib {

void stop_playback(AppState& app) {
  app.panes.player_exists = false;
  app.panes.play_position_s.reset();
}

}  // namespace zib
