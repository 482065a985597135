// The one way the program shows a failure to the user: `show_error_alert` logs
// "[alert] <title> — <body>" and hands the alert to the UI through the alert
// sink. The UI installs the sink once its event loop exists (the sink posts the
// alert to the UI thread, which queues and shows it). Without a sink (helper
// modes, before the event loop exists) only the log line is written.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zib {

// Receives each alert's title and body; called on the thread that raised it, so
// it must only hand the alert over (post it), never show it itself.
using AlertSink = std::function<void(std::string title, std::string body)>;

// Callable from any thread; never fails its caller.
void show_error_alert(std::string_view title, std::string_view body);

// Installs the sink (an empty function removes it) and returns the previous one.
AlertSink set_alert_sink(AlertSink sink);

}  // namespace zib
