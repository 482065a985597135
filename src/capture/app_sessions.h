// Applications playing sound: one entry per executable that holds a playback
// stream right now (this program's own process tree left out), with a display
// name, its top process and whether it plays; and the "others playing" watcher
// that raises a flag once the recorded application (or any) plays during a take.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace zib {

struct AudioSession {
  std::string key;  // the executable's path, lower-cased: the application's identity
  std::string name;
  std::vector<std::uint32_t> process_ids;  // exactly one: the top process
  bool playing = false;
};

// The process table as the listing sees it; the system's by default.
struct ProcessView {
  std::function<std::optional<std::uint32_t>(std::uint32_t)> parent;
  std::function<std::optional<std::string>(std::uint32_t)> image_path;
  std::uint32_t own_pid = 0;
};
ProcessView system_process_view();

// An application's identity: its executable's path in lower case.
std::string application_key(const std::string& image_path);

// True when `pid` or one of its ancestors (64 ids at most) is `ancestor`.
bool in_process_tree(const ProcessView& view, std::uint32_t pid, std::uint32_t ancestor);

// The display name from the application's own name, else from the file name.
std::string session_name(const std::string& app_name, const std::string& image_path);

std::vector<AudioSession> list_audio_sessions(platform::AudioHost& host,
                                              const ProcessView& view = system_process_view());
std::optional<AudioSession> take_session_named(std::vector<AudioSession> list,
                                               const std::string& key);

// The "others playing" thread: checks at once, then every second, until the
// application with `key` (any application without one) plays, or the flag's
// owner let it go.
void watch_others_playing(platform::AudioHost& host, std::optional<std::string> key,
                          std::weak_ptr<std::atomic<bool>> flag,
                          const std::function<void()>& sleep = {});

}  // namespace zib
