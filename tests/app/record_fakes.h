// A scripted sound server for driving the record toggle and the source picker
// headless: canned lists of applications and inputs, channel counts, a probe
// with settable levels, and takes that hand back a scripted result.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/fakes.h"
#include "log/alert.h"
#include "state/capture_port.h"
#include "support/temp_env.h"

namespace zib::test {

struct FakeTakeLog {
  int joins = 0;
  int dropped = 0;
};

class FakeTake final : public TakeHandle {
 public:
  FakeTake(Result<TakeResult> result, std::shared_ptr<FakeTakeLog> log)
      : result_(std::move(result)), log_(std::move(log)) {}
  ~FakeTake() override { ++log_->dropped; }
  std::shared_ptr<TakeShared> shared() const override { return shared_; }
  Result<TakeResult> join() override {
    ++log_->joins;
    return result_;
  }
  std::shared_ptr<TakeShared> shared_ = std::make_shared<TakeShared>();

 private:
  Result<TakeResult> result_;
  std::shared_ptr<FakeTakeLog> log_;
};

class FakeCapture final : public CapturePort {
 public:
  std::vector<AudioSession> audio_sessions() override { return sessions; }
  bool application_running(const std::string& key) override {
    return std::find(running.begin(), running.end(), key) != running.end();
  }
  std::vector<Microphone> microphones() override {
    ++mic_listings;
    return mics;
  }
  MicInfo mic_info(const std::string& id) override {
    auto it = channels.find(id);
    if (it == channels.end()) return MicInfo{false, 0, id};
    return MicInfo{true, it->second, id};
  }
  ProbeResult open_probe(const std::string& id) override {
    probes.push_back(id);
    ProbeResult r;
    r.id = id;
    RunningProbe p;
    p.meters = meters;
    p.channels = channels.contains(id) ? channels.at(id) : 2;
    r.probe = std::move(p);
    return r;
  }
  // Creates the master file as the capture side would, so that its removal shows.
  Result<std::unique_ptr<TakeHandle>> start_take(TakeRequest request) override {
    requests.push_back(request);
    if (start_error) return fail(Error::other(*start_error));
    std::filesystem::create_directories(request.master_path.parent_path());
    std::ofstream(request.master_path) << "caff";
    auto take = std::make_unique<FakeTake>(next_result, take_log);
    last_shared = take->shared_;
    return std::unique_ptr<TakeHandle>(std::move(take));
  }
  SongStarted play_song() override {
    if (song_error) return *song_error;
    SongPlayback p;
    p.state = std::make_shared<SongState>();
    p.state->rate = 48000;
    p.state->frame_count = 768000;
    p.samples = std::make_shared<const std::vector<float>>(16, 0.5f);
    return p;
  }
  void watch_others_playing(std::optional<std::string> key,
                            std::weak_ptr<std::atomic<bool>> flag) override {
    watched.push_back(key);
    if (auto f = flag.lock(); f && others_playing) f->store(true);
  }

  std::vector<AudioSession> sessions;
  std::vector<std::string> running;
  std::vector<Microphone> mics;
  std::map<std::string, std::uint16_t> channels;
  std::shared_ptr<InputMeters> meters = std::make_shared<InputMeters>();
  Result<TakeResult> next_result;
  std::optional<std::string> start_error, song_error;
  bool others_playing = false;

  std::vector<TakeRequest> requests;
  std::vector<std::string> probes;
  std::vector<std::optional<std::string>> watched;
  std::shared_ptr<TakeShared> last_shared;
  std::shared_ptr<FakeTakeLog> take_log = std::make_shared<FakeTakeLog>();
  int mic_listings = 0;
};

// A result of `seconds` of audio at 44.1 kHz with the given silences.
inline TakeResult take_result(double seconds, double lead_in = 0, double tail = 0,
                              float peak = 0.5f) {
  TakeResult r;
  r.rate = 44100;
  r.frames = static_cast<std::uint64_t>(seconds * r.rate);
  r.peaks.assign(static_cast<std::size_t>(seconds * 200), 0.25f);
  r.lead_in_fraction = lead_in;
  r.tail_fraction = tail;
  r.peak = peak;
  return r;
}

// An application state over a temporary data folder with fake ports, a fake
// sound server and a sink that collects the alerts raised.
struct RecordFixture : ::testing::Test {
  TempEnv env;
  FakePorts fakes;
  FakeLoop loop;
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  AppState app = make_app();
  std::vector<std::pair<std::string, std::string>> alerts;
  AlertSink previous_sink;

  RecordFixture() {
    previous_sink = set_alert_sink([this](std::string title, std::string body) {
      alerts.emplace_back(std::move(title), std::move(body));
    });
    capture->next_result = take_result(10);
  }
  ~RecordFixture() override { set_alert_sink(std::move(previous_sink)); }

  AppState make_app() {
    AppState a = new_app(loop.proxy(), fakes.ports());
    a.ports.capture = capture;
    return a;
  }

  // Runs the threads started so far (each once, in order of starting) and the
  // events they posted, until no handler starts another.
  void run_workers() {
    auto& bodies = fakes.spawner->bodies;
    // A frame-pacing thread among them sees a newer generation and ends at once.
    auto& generation = app.frame_ticks->generation;
    const std::uint64_t pacing = generation.exchange(~std::uint64_t{0});
    do {
      for (std::size_t i = ran_; i < bodies.size(); ++i) {
        ran_ = i + 1;
        if (fakes.spawner->names[i] == "analysis" || fakes.spawner->names[i] == "live analysis")
          continue;             // long-lived loops; their own tests cover them
        auto body = bodies[i];  // a body may start threads of its own
        body();
      }
      pump();
    } while (ran_ < bodies.size());
    generation = pacing;
  }
  void pump() {
    while (auto e = loop.queue().pop()) {
      if (auto* event = dynamic_cast<AppEvent*>(e.get()))
        handle_app_event(app, loop, std::move(*event));
    }
  }
  std::vector<std::string> spawned() const { return fakes.spawner->names; }

 private:
  std::size_t ran_ = 0;
};

}  // namespace zib::test
