/*
 * Turns the host's playback streams into one entry per application, grouping them by lower-cased
 * executable path and skipping this program's own process tree. The process table is reached
 * through the functions in `ProcessView`, so a caller can pass in another one. The watcher repeats
 * the same listing until it finds a match, and holds its flag only weakly between checks.
 */
#include "capture/app_sessions.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process_info.h"
#include "platform/process_tree.h"

namespace zib {
namespace {

std::string lower_utf8(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string trim(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.trim();
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string application_key(const std::string& image_path) {
  return lower_utf8(image_path);
}

ProcessView system_process_view() {
  return {platform::parent_process, platform::process_image_path, platform::current_process_id()};
}

bool in_process_tree(const ProcessView& view, std::uint32_t pid, std::uint32_t ancestor) {
  std::uint32_t current = pid;
  // The cap ends the walk when parent ids form a loop; the check below catches only a process that
  // is its own parent.
  for (int step = 0; step < 64; ++step) {
    if (current == ancestor) return true;
    auto parent = view.parent(current);
    if (!parent || *parent == 0 || *parent == current) return false;
    current = *parent;
  }
  return false;
}

std::string session_name(const std::string& app_name, const std::string& image_path) {
  if (std::string t = trim(app_name); !t.empty()) return t;
  // Without a separator the search gives npos, and npos + 1 is 0, so the whole text is the file
  // name. `/opt/player.exe` ends up as Player.
  std::string file = image_path.substr(image_path.find_last_of("/\\") + 1);
  for (std::string_view ext : {".exe", ".EXE"})
    if (file.size() >= ext.size() && file.ends_with(ext)) {
      file.resize(file.size() - ext.size());
      break;
    }
  if (file.empty()) return file;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(file);
  // Takes one whole code point, so a surrogate pair is not split. Upper-casing can lengthen
  // `head`, so the rest is cut from `u` by the old length.
  const int32_t first_len = u.moveIndex32(0, 1);
  icu::UnicodeString head(u, 0, first_len);
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.append(icu::UnicodeString(u, first_len)).toUTF8String(out);
  return out;
}

std::vector<AudioSession> list_audio_sessions(platform::AudioHost& host, const ProcessView& view) {
  std::vector<AudioSession> list;
  for (const auto& s : host.playback_streams()) {
    if (!s.pid || *s.pid == 0 || !s.has_client) continue;
    const std::uint32_t p = *s.pid;
    if (in_process_tree(view, p, view.own_pid)) continue;
    auto path = view.image_path(p);
    if (!path) continue;
    // Climbs while the parent runs the same executable: if 300, its parent 200 and that one's
    // parent 100 share a path and 50 above them does not, `top` ends at 100.
    std::uint32_t top = p;
    for (int step = 0; step < 64; ++step) {
      auto parent = view.parent(top);
      if (!parent || *parent == 0 || *parent == top) break;
      auto parent_path = view.image_path(*parent);
      if (!parent_path || *parent_path != *path) break;
      top = *parent;
    }
    const bool playing = !s.corked;
    std::string key = application_key(*path);
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.key == key; });
    if (it != list.end()) {
      // The first stream found fixes the name and top process; later ones can only turn `playing`
      // on.
      it->playing = it->playing || playing;
      continue;
    }
    list.push_back({std::move(key), session_name(s.app_name, *path), {top}, playing});
  }
  std::stable_sort(list.begin(), list.end(), [](const AudioSession& a, const AudioSession& b) {
    if (a.playing != b.playing) return a.playing;
    return lower_utf8(a.name) < lower_utf8(b.name);
  });
  return list;
}

std::optional<AudioSession> take_session_named(std::vector<AudioSession> list,
                                               const std::string& key) {
  for (auto& s : list)
    if (s.key == key) return std::move(s);
  return std::nullopt;
}

void watch_others_playing(platform::AudioHost& host, std::optional<std::string> key,
                          std::weak_ptr<std::atomic<bool>> flag,
                          const std::function<void()>& sleep) {
  for (;;) {
    auto strong = flag.lock();
    if (!strong) return;
    auto list = list_audio_sessions(host);
    const bool heard = std::any_of(list.begin(), list.end(), [&](const AudioSession& s) {
      return s.playing && (!key || s.key == *key);
    });
    if (heard) {
      strong->store(true);
      return;
    }
    // Let go before sleeping, or this thread would keep the flag alive and not notice that its
    // owner dropped it.
    strong.reset();
    if (sleep)
      sleep();
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace zib
