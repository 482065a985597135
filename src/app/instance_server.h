// The server side of the single-instance hand-off: the thread "single-instance"
// reads each connection as one message, decodes it (invalid UTF-8 replaced),
// trims white space and posts a non-empty text as InstanceMessage.
#pragma once

#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/instance_channel.h"

namespace zib {

// The message text of a connection's bytes ("" when nothing is left).
std::string instance_message_text(std::string_view bytes);

// Removes Unicode White_Space at both ends of a valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Starts the detached thread "single-instance" serving `listener`; a thread
// that cannot start is silent (no hand-offs are received then).
void start_instance_server(platform::InstanceListener listener, platform::EventProxy proxy);

}  // namespace zib
