// The application's part of software updates: the update window and the view
// it shows, the found item the installer takes, the pending interactive check,
// when the next scheduled check is due, and where installers go and which key
// they must be signed with.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "update/check.h"
#include "update/installer.h"
#include "update/update_view.h"

namespace zib {

struct UpdateState {
  std::string feed_url;  // https; empty: no scheduled checks
  std::optional<UpdateView> view;
  std::unique_ptr<platform::Window> window;
  std::uint64_t render_id = 0;       // the renderer's id of the update window
  double card_height_px = 400;       // the window's inner height as last set
  bool check_pending = false;        // an interactive check has not answered yet
  std::optional<UiElement> pressed;  // the card's element the left button went down on
  std::optional<platform::Instant> next_check_at;
  std::shared_ptr<FoundUpdate> found = std::make_shared<FoundUpdate>();
  // Set when the window is closed during a download: the installer stops.
  std::shared_ptr<std::atomic<bool>> install_cancel;
  std::filesystem::path installer_folder;
  std::string installer_key = std::string(installer_public_key);
};

}  // namespace zib
