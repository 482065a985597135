/*
 * Implements the capture port by passing calls on to the system audio host, or to the process list
 * when asked whether an application runs. Between calls it keeps only the time until which an
 * empty input list is repeated, guarded by a mutex. A started take is wrapped in a handle that
 * owns it. When the capture side reports a stop, the reason is posted as an event instead of being
 * returned to a caller.
 */
#include "state/capture_port.h"

#include <chrono>
#include <mutex>

#include "platform/audio_host.h"
#include "platform/process_tree.h"
#include "state/app_event.h"

namespace zib {

namespace {

class SystemTake final : public TakeHandle {
 public:
  explicit SystemTake(std::unique_ptr<Take> take) : take_(std::move(take)) {}
  std::shared_ptr<TakeShared> shared() const override { return take_->shared; }
  Result<TakeResult> join() override { return join_take_writer(*take_); }

 private:
  std::unique_ptr<Take> take_;
};

class SystemCapture final : public CapturePort {
 public:
  std::vector<AudioSession> audio_sessions() override {
    return list_audio_sessions(platform::system_audio_host());
  }
  bool application_running(const std::string& key) override {
    for (std::uint32_t pid : platform::running_process_ids()) {
      auto path = platform::process_image_path(pid);
      // A process whose image path can't be read is skipped and so counts as not running.
      if (path && application_key(*path) == key) return true;
    }
    return false;
  }
  // A machine without inputs would otherwise enumerate the server on every
  // frame that shows the input's name: an empty answer stands for a second.
  std::vector<Microphone> microphones() override {
    const auto now = std::chrono::steady_clock::now();
    {
      // The lock is dropped before the listing below, so a slow server doesn't hold up other
      // callers; two of them may then list at once.
      std::lock_guard lock(mutex_);
      if (empty_until_ && now < *empty_until_) return {};
    }
    auto list = list_microphones(platform::system_audio_host());
    std::lock_guard lock(mutex_);
    empty_until_.reset();
    // Counted from before the listing: if that took 0.3 s, the empty answer holds for another 0.7
    // s.
    if (list.empty()) empty_until_ = now + std::chrono::seconds(1);
    return list;
  }
  MicInfo mic_info(const std::string& id) override {
    MicInfo info;
    // The callback writes to a local by reference, so it must not run after this method returns.
    mic_info_thread(platform::system_audio_host(), id, [&](MicInfo i) { info = std::move(i); });
    return info;
  }
  ProbeResult open_probe(const std::string& id) override {
    return open_input_probe(platform::system_audio_host(), id);
  }
  Result<std::unique_ptr<TakeHandle>> start_take(TakeRequest request) override {
    // The loopback of applications waits for their streams and would record
    // silence from a server that is not there: a server always has a device.
    platform::AudioHost& host = platform::system_audio_host();
    if (!host.default_sink() && host.sources().empty())
      return fail(Error::other("the sound server isn't reachable"));
    // Replaces any callback the caller had put in the request.
    request.capture_stopped = [](std::string reason) { post_capture_stopped(std::move(reason)); };
    // Unqualified, the name would find this method instead of the free function.
    auto take = zib::start_take(std::move(request));
    if (!take) return fail(take.error());
    return std::unique_ptr<TakeHandle>(std::make_unique<SystemTake>(std::move(*take)));
  }
  SongStarted play_song() override { return prepare_song(platform::system_audio_host()); }
  void watch_others_playing(std::optional<std::string> key,
                            std::weak_ptr<std::atomic<bool>> flag) override {
    zib::watch_others_playing(platform::system_audio_host(), std::move(key), std::move(flag));
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> empty_until_;
};

}  // namespace

std::shared_ptr<CapturePort> system_capture_port() {
  return std::make_shared<SystemCapture>();
}

}  // namespace zib
