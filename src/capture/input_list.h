// The inputs the user can choose (meeting software's virtual devices left out,
// loopback-style devices last), one input's channel count, and the input probe
// that meters every channel of the selected input for the input-pair control.
// The worker bodies hand their one result to `deliver`, which the application
// core turns into a task on the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/mic_input.h"

namespace zib {

struct Microphone {
  std::string id;
  std::string name;
};

std::vector<Microphone> list_microphones(platform::AudioHost& host);
void mic_list_thread(platform::AudioHost& host,
                     const std::function<void(std::vector<Microphone>)>& deliver);

struct MicInfo {
  bool ok = false;
  std::uint16_t channels = 0;
  std::string id;  // as asked, also when the default input answered
};
void mic_info_thread(platform::AudioHost& host, std::string id,
                     const std::function<void(MicInfo)>& deliver);

struct RunningProbe {
  platform::AudioStreamPtr stream;
  std::shared_ptr<InputMeters> meters;
  std::uint32_t channels = 1;
};
struct ProbeResult {
  std::optional<RunningProbe> probe;
  std::string error;  // when there is no probe
  std::string id;
};
ProbeResult open_input_probe(platform::AudioHost& host, std::string id, const LogFn& log = {});
void input_probe_thread(platform::AudioHost& host, std::string id,
                        const std::function<void(ProbeResult)>& deliver);

// The UI's probe slot: the input being probed and its running probe.
struct ProbeSlot {
  std::optional<std::string> current_id;
  std::optional<RunningProbe> probe;
};
// Keeps a probe only when it is for the input being probed now.
void on_probe_result(ProbeSlot& slot, ProbeResult result, const LogFn& log = {});

}  // namespace zib
