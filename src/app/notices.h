// Toasts and alerts on the UI thread: the one way a short message or a failure
// reaches the user from the application's own handlers. Alerts wait in a queue
// and show one at a time in the alert popup (alert_popup.h); toasts stay in
// their slot until their instant and the idle tick empties them.
#pragma once

#include <optional>
#include <string>

#include "platform/event_loop.h"
#include "state/app_state.h"

namespace zib {

// Stores `text` in `slot` until now + `seconds` and asks for a redraw.
void show_toast(AppState& app, std::optional<Toast>& slot, std::string text, double seconds);

// Empties the toast slots whose instant has passed (asking for a redraw when
// any was emptied); returns the earliest instant a remaining toast ends at.
std::optional<platform::Instant> expire_toasts(AppState& app, platform::Instant now);

// Appends an alert to the queue and opens the popup when none was showing.
void queue_alert(AppState& app, platform::EventLoop& loop, Alert alert);
// The plain form: one "OK" button, no actions.
void queue_alert(AppState& app, platform::EventLoop& loop, std::string title, std::string body);

// Moves the error alerts raised on any thread (`pending_error_alerts`) into
// the queue, in the order they were raised.
void queue_pending_error_alerts(AppState& app, platform::EventLoop& loop);

// The front alert answered with its first button (true) or its second: it
// leaves the queue, its popup hides, the chosen button's action runs (the
// other's is dropped) and the next alert shows.
void answer_alert(AppState& app, platform::EventLoop& loop, bool first);

// What a button of the update window does, decided from the button alone and
// the offer on show, so that the update window only carries it out: 1 the
// main button while an update is on offer, 2 the close button, Escape or
// closing the window, 3 the main button in every other phase ("Done").
struct UpdateButtonPlan {
  std::optional<std::string> open_link;  // an https link of the offer, opened in the browser
  int installer_choice = 0;              // for the installer thread: 1 install, 2 or 3 discard
  bool close_window = true;              // drop the update view and hide its window
};
// `offer_phase`: the view shows an update on offer; `link`: the offer's web
// link, when it has one. "Learn more" (an offer with a link) opens the link
// and never installs; a link that is not https is not opened.
UpdateButtonPlan plan_update_button(int choice, bool offer_phase,
                                    const std::optional<std::string>& link);

}  // namespace zib
