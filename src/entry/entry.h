// The program's entry decisions: which mode the command line selects, the
// message a client hands to a running instance, the client's retry rules, and
// becoming the instance of a data folder.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/instance_channel.h"

namespace zib {

enum class ProgramMode { live_helper, analysis_helper, application };

// Only the first argument after the program path selects a helper, exactly.
ProgramMode program_mode(std::span<const std::string_view> args);

// "quit" when any argument after the program path is exactly "--quit", else "open".
std::string_view instance_message(std::span<const std::string_view> args);

enum class HandOff { delivered, no_instance, busy };

// Up to three attempts; a busy instance is waited for 150 ms before the next
// attempt (and after the last one).
HandOff hand_off(std::string_view message,
                 const std::function<platform::ConnectOutcome(std::string_view)>& attempt,
                 const std::function<void(std::chrono::milliseconds)>& sleep);

// Runs the application or a helper; returns the process's exit status.
int run_program(std::span<const std::string_view> args);

}  // namespace zib
