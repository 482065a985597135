/*
 * Lists and opens inputs in two layers: plain functions that do the work and return a value, and
 * thread bodies that pass such a value to `deliver` once. A probe result carries the id it was
 * asked for, and `on_probe_result` compares that with the slot's current id, so a result that
 * arrives after the selection changed is dropped.
 */
#include "capture/input_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"

namespace zib {
namespace {

// Changes only A to Z; the bytes of UTF-8 letters outside ASCII stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

void emit(const LogFn& log, const std::string& line) {
  log ? log(line) : log_line(line);
}

}  // namespace

std::vector<Microphone> list_microphones(platform::AudioHost& host) {
  std::vector<Microphone> out;
  for (auto& s : host.sources()) {
    // A monitor source carries what an output plays, not a microphone.
    if (s.is_monitor || s.name.empty()) continue;
    const std::string lower = lower_ascii(s.description);
    if (contains_any(lower, {"zoom", "teams", "webex", "krisp", "meet"})) continue;
    out.push_back({input_id(s), s.description});
  }
  // The order rests on one yes-or-no test, so the stable sort keeps the host's order within both
  // groups.
  std::stable_sort(out.begin(), out.end(), [](const Microphone& a, const Microphone& b) {
    auto last = [](const Microphone& m) {
      return contains_any(lower_ascii(m.name), {"blackhole", "loopback"});
    };
    return !last(a) && last(b);
  });
  return out;
}

void mic_list_thread(platform::AudioHost& host,
                     const std::function<void(std::vector<Microphone>)>& deliver) {
  deliver(list_microphones(host));
}

void mic_info_thread(platform::AudioHost& host, std::string id,
                     const std::function<void(MicInfo)>& deliver) {
  MicInfo info;
  if (auto found = find_input_device(host, id); found && found->device.channels > 0) {
    info.ok = true;
    // Clamped before the narrowing cast: 65,536 channels would otherwise wrap to 0.
    info.channels =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(found->device.channels, 0xFFFF));
  }
  // Moved only now, because the search above still reads `id`.
  info.id = std::move(id);
  deliver(std::move(info));
}

ProbeResult open_input_probe(platform::AudioHost& host, std::string id, const LogFn& log) {
  ProbeResult result;
  // Stored first, so that every return below, failed or not, names the input asked for.
  result.id = std::move(id);
  auto found = find_input_device(host, result.id);
  if (!found) {
    result.error = "no input device";
    return result;
  }
  const auto& d = found->device;
  if (d.channels == 0 || d.rate <= 0) {
    result.error = "the input's format can't be read";
    return result;
  }
  // Shared between the callback and the returned probe, so the meters last as long as either needs
  // them.
  auto meters = std::make_shared<InputMeters>();
  const std::uint32_t c = std::max<std::uint32_t>(d.channels, 1);
  auto stream = host.open_input(d, d.channels, d.rate, PairMeterCallback{meters, c, d.rate},
                                stderr_error_callback("probe"));
  if (!stream) {
    result.error = stream.error().text;
    return result;
  }
  if (auto played = (*stream)->play(); !played) {
    result.error = played.error().text;
    return result;
  }
  emit(log, fmt::format("[probe] listening to {} inputs", c));
  result.probe = RunningProbe{std::move(*stream), std::move(meters), c};
  return result;
}

void input_probe_thread(platform::AudioHost& host, std::string id,
                        const std::function<void(ProbeResult)>& deliver) {
  deliver(open_input_probe(host, std::move(id)));
}

void on_probe_result(ProbeSlot& slot, ProbeResult result, const LogFn& log) {
  // A failed result leaves the slot alone, including a probe already running there.
  if (!result.probe) {
    emit(log, fmt::format("[probe] couldn't listen to {}: {}", result.id, result.error));
    return;
  }
  if (slot.current_id && *slot.current_id == result.id) {
    // Destroys the old probe, and with it its hold on the stream, before the new one moves in.
    slot.probe.reset();
    slot.probe = std::move(result.probe);
  }
  // Otherwise the selection changed while it opened: it closes here, unseen.
}

}  // namespace zib
