/*
 * Starts, stops and joins the threads of one take. start_take brings up the computer's sound, then
 * the microphone with its follower, then the writer, which gets the reading ends of their rings.
 * Stopping goes through shared flags: the sources are stopped and joined before the writer is told
 * to stop. The Take object holds all of this, so a start that fails halfway is undone by its
 * destructor.
 */
#include "capture/take.h"

#include <fmt/format.h>

#include <cmath>

#include "capture/mic_follower.h"
#include "capture/resample.h"
#include "log/log.h"
#include "platform/fatal_signals.h"

namespace zib {
namespace {

std::string rate_text(double rate) {
  return rate == std::floor(rate) ? fmt::format("{:.0f}", rate) : fmt::format("{}", rate);
}

std::string debug_optional(const std::optional<std::string>& name) {
  if (!name) return "None";
  std::string out = "Some(\"";
  for (char ch : log_safe(*name)) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\")";
}

struct Started {
  double rate;
  std::thread thread;
};

// Starts a loopback thread and waits for its answer until the deadline.
Result<Started> start_loopback(const TakeRequest& req, LoopbackRequest lr, const LoopbackStop& stop,
                               std::chrono::milliseconds wait) {
  // The future has to be taken before the request, and the promise in it, moves into the thread.
  auto reply = lr.reply.get_future();
  auto body = req.loopback_body ? req.loopback_body : run_loopback;
  std::thread thread;
  try {
    thread = std::thread(
        [body](LoopbackRequest r) {
          platform::begin_thread("process loopback");
          body(std::move(r));
        },
        std::move(lr));
  } catch (const std::system_error& e) {
    return fail(Error::other(e.what()));
  }
  // A thread that hasn't answered may be stuck, and joining it could block for good. It is told to
  // stop at once and detached; it shares ownership of the stop value, so that outlives this call.
  if (reply.wait_for(wait) != std::future_status::ready) {
    stop->store(-1);
    thread.detach();
    return fail(Error::other("process loopback didn't start in 5 s"));
  }
  Result<double> answer;
  try {
    // If the body drops its request without answering, the broken promise makes get() throw.
    answer = reply.get();
  } catch (const std::future_error&) {  // it ended without answering
    thread.join();
    return fail(Error::other("process loopback didn't start in 5 s"));
  }
  if (!answer) {
    thread.join();
    return fail(answer.error());
  }
  return Started{*answer, std::move(thread)};
}

}  // namespace

// Destroying a joinable std::thread ends the program, so a writer that nobody joined is detached.
// It owns its inputs and shares the flags, so it can finish after the Take is gone.
Take::~Take() {
  stop_take(*this);
  if (writer.joinable()) writer.detach();
}

// The order matters: the stop time is set first, then the loopback and the follower are joined, so
// what they put in the rings is there before the writer sees its stop flag. The joinable checks
// allow a second call, which happens when the destructor runs after join_take_writer.
void stop_take(Take& take) {
  const std::int64_t elapsed = steady_now_ns() - take.start_ns;
  // Nanoseconds become microseconds, 2,500,000 giving 2500; a negative span is raised to 0 because
  // the unsigned cast would turn it into a huge time.
  take.shared->set_stop_time(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0) / 1000));
  if (take.loopback_stop) request_loopback_stop(take.loopback_stop);
  if (take.loopback.joinable()) take.loopback.join();
  if (take.follower_stop) take.follower_stop->store(true);
  if (take.follower.joinable()) take.follower.join();
  take.stop_requested->store(true);
}

Result<TakeResult> join_take_writer(Take& take) {
  stop_take(take);
  // The future gives its result once, so a second join ends here, as does a take whose writer
  // never started.
  if (!take.result.valid()) return fail(Error::other("no writer"));
  if (take.writer.joinable()) take.writer.join();
  try {
    return take.result.get();
  } catch (...) {
    return fail(Error::other("the writer stopped"));
  }
}

Result<std::unique_ptr<Take>> start_take(TakeRequest req) {
  platform::AudioHost& host = req.host ? *req.host : platform::system_audio_host();
  auto log = [&](const std::string& line) { req.log ? req.log(line) : log_line(line); };
  auto take = std::make_unique<Take>();  // dropping it on a failure stops what started
  std::optional<RingReader> computer;
  double computer_rate = 0;
  bool output_loopback = false;

  if (req.computer_sound) {
    take->loopback_stop = std::make_shared<std::atomic<std::int64_t>>(0);
    auto rings = make_sample_ring();
    LoopbackRequest lr;
    lr.host = &host;
    // A process id wins over a key; with neither, the loopback takes everything outside this
    // program's tree.
    if (req.application && !req.application->process_ids.empty())
      lr.target_pid = req.application->process_ids.front();
    else if (req.application && !req.application->key.empty())
      lr.target_key = req.application->key;
    lr.ring = std::move(rings.writer);
    lr.stop = take->loopback_stop;
    auto started = start_loopback(req, std::move(lr), take->loopback_stop, req.loopback_wait);
    if (!started) {
      log(fmt::format("[take] process loopback: {}; the output's loopback instead",
                      started.error().text));
      // The first stop value may already be -1, and an abandoned thread may still watch it, so the
      // second attempt needs its own. The first ring's writer went with the failed request, hence
      // the new ring too.
      take->loopback_stop = std::make_shared<std::atomic<std::int64_t>>(0);
      rings = make_sample_ring();
      LoopbackRequest out;
      out.host = &host;
      out.output_monitor = true;
      out.ring = std::move(rings.writer);
      out.stop = take->loopback_stop;
      // The output's own loopback always runs on the real server.
      TakeRequest plain = req;
      plain.loopback_body = run_loopback;
      started = start_loopback(plain, std::move(out), take->loopback_stop, req.loopback_wait);
      if (!started) {
        take->loopback_stop.reset();
        return fail(started.error());
      }
      output_loopback = true;
    }
    computer_rate = started->rate;
    take->loopback = std::move(started->thread);
    computer = std::move(rings.reader);
    take->start_ns = steady_now_ns();
  }

  std::optional<RingReader> mic;
  double mic_rate = 0;
  std::shared_ptr<MicChannel> switches;
  if (req.microphone) {
    auto found = find_input_device(host, *req.microphone);
    if (!found) return fail({ErrorKind::not_found, 0, "no input device"});
    take->input_name = found->device.description;
    auto ring = make_sample_ring();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    const InputPair pair = req.pair.value_or(InputPair{});
    // Without a pair the kind is none: the first two channels are recorded and open_mic logs no
    // line about them.
    const PairKind kind = req.pair ? pair.kind() : PairKind::none;
    auto opened = open_mic(host, found->device, std::move(ring.writer), pair.first, kind, counter,
                           failed, req.log);
    if (!opened) return fail(opened.error());
    mic_rate = opened->rate;
    mic = std::move(ring.reader);
    // With computer sound the start instant was set when the loopback answered, and the microphone
    // must not move it.
    if (!req.computer_sound) take->start_ns = steady_now_ns();
    switches = std::make_shared<MicChannel>();
    take->follower_stop = std::make_shared<std::atomic<bool>>(false);
    MicFollower f;
    f.host = &host;
    // From here the follower owns the stream and closes it when its loop ends, so stopping the
    // follower also stops the microphone.
    f.stream = std::move(*opened);
    f.writer_channel = switches;
    f.requested_id = *req.microphone;
    f.active_id = found->id;
    f.pair = pair;
    f.kind = kind;
    f.stop = take->follower_stop;
    f.failed = failed;
    f.counter = counter;
    f.log = req.log;
    try {
      take->follower = std::thread(
          [](MicFollower follower) {
            platform::begin_thread("mic-follow");
            mic_follow(std::move(follower));
          },
          std::move(f));
    } catch (const std::system_error&) {
      // The take goes on without a follower (and without that microphone).
    }
  }

  const double rate = computer ? computer_rate : mic_rate;
  // Written as a negation so that a NaN rate is refused along with 0, the value left when neither
  // source was asked for.
  if (!(rate > 0)) return fail(Error::invalid("nothing to record"));
  take->rate = rate;
  take->shared->rate.store(rate);
  log(fmt::format("[take] {} Hz, mac {}, input {} at {} Hz", rate_text(rate),
                  req.computer_sound ? "true" : "false", debug_optional(take->input_name),
                  rate_text(mic_rate)));

  std::shared_ptr<const std::vector<float>> song = req.song_samples;
  if (song && req.song_state && std::abs(req.song_state->rate - rate) >= 0.5)
    song = std::make_shared<const std::vector<float>>(
        resample_stereo(*song, req.song_state->rate, rate));

  TakeWriterInputs in;
  in.master_path = req.master_path;
  in.rate = rate;
  in.computer = std::move(computer);
  in.mic = std::move(mic);
  // Input frames per take frame: a 44100 Hz microphone in a 48000 Hz take gives 0.91875.
  in.mic_step = mic_rate > 0 ? mic_rate / rate : 1;
  in.mic_switches = switches;
  in.song_samples = song;
  in.song_state = req.song_state;
  // The default sink's monitor also picks up what this program plays, the song included; the
  // process loopback doesn't take in this program's own tree.
  in.song_in_computer_sound = output_loopback;
  in.input_name = take->input_name;
  in.shared = take->shared;
  in.stop_requested = take->stop_requested;
  in.open_master = req.open_master;
  in.capture_stopped = req.capture_stopped;
  in.log = req.log;
  std::packaged_task<Result<TakeResult>()> task([in = std::move(in)]() mutable {
    platform::begin_thread("take-writer");
    return take_writer(std::move(in));
  });
  take->result = task.get_future();
  try {
    take->writer = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    // The task is lost with the failed thread, so its future is emptied before the Take is
    // dropped.
    take->result = {};
    return fail(Error::other(e.what()));
  }
  return take;
}

void capture_thread(TakeRequest request, const TakeStartedFn& take_started) {
  // Copied out first because the order in which call arguments are evaluated isn't fixed: the
  // request could already be moved from when its id is read.
  std::string clip_id = request.clip_id;
  take_started(std::move(clip_id), start_take(std::move(request)));
}

}  // namespace zib
