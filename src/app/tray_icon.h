// The notification-area icon: its picture (a disc while idle, a ring around a
// square while recording, in the panel's ink), its tooltip with the take's
// time, and its clicks, which reach the UI thread as TrayClicked.
#pragma once

#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "platform/tray.h"
#include "state/app_state.h"

namespace zib {

inline constexpr int kTrayIconSizePx = 32;

// The icon's picture, 32 x 32: the idle or the recording design in dark ink
// (26) for a light panel or light ink (242) otherwise; none when it cannot be
// drawn.
std::optional<platform::TrayPicture> draw_tray_icon(bool recording, bool light_panel);

// "ZIB Audio Recorder", or while recording "ZIB Audio Recorder: recording m:ss"
// with the whole seconds recorded.
std::string tray_tooltip_text(bool recording, double elapsed_s);

// Puts the icon into the notification area (when the desktop has one and the
// settings ask for it; a desktop without one is logged once).
void create_tray_icon(AppState& app);
// Takes the icon out of the notification area.
void remove_tray_icon(AppState& app);

// Brings the icon's picture and tooltip in step with the take: the picture
// changes only when recording starts or ends, the tooltip at most once a
// second; nothing is touched when neither changed.
void update_tray_icon(AppState& app);

// A click on the icon, as the notification area reports it: posted to the UI
// thread as TrayClicked.
void on_tray_click(const platform::EventProxy& proxy, platform::TrayClick click);

}  // namespace zib
