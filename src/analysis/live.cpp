#include "analysis/live.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "analysis/chords.h"
#include "analysis/helper_modes.h"
#include "analysis/queue.h"
#include "analysis/resample.h"
#include "analysis/spectrum.h"
#include "analysis/tempo.h"
#include "base/numeric.h"
#include "music/names.h"
#include "platform/child_process.h"
#include "platform/fatal_signals.h"

namespace zib {

namespace {

// One round of a steadied value; `same` says when a guess agrees with another.
// No guess (or one too early to count), like one that agrees with what is
// shown, restarts the count and keeps what is shown.
template <typename T, typename Same>
void steady(SteadyValue<T>& v, const std::optional<T>& guess, Same same) {
  if (!guess || (v.shown && same(*guess, *v.shown))) {
    v.candidate.reset();
    v.count = 0;
  } else if (v.candidate && same(*guess, *v.candidate)) {
    v.candidate = guess;
    if (++v.count >= (v.shown ? 5u : 3u)) {
      v.shown = guess;
      v.candidate.reset();
      v.count = 0;
    }
  } else {
    v.candidate = guess;
    v.count = 1;
  }
}

}  // namespace

void apply_live_guess(LiveEstimate& s, const LiveGuess& g, double seconds) {
  // Tempo guesses within 1 BPM of each other agree.
  steady(s.bpm, seconds >= kLiveLeastSeconds ? g.bpm : std::nullopt,
         [](std::int64_t a, std::int64_t b) { return (a > b ? a - b : b - a) <= 1; });
  steady(s.key, seconds >= kLiveKeySeconds ? g.key : std::nullopt, std::equal_to<>());
}

LiveGuess live_guess(std::span<const float> samples, double rate, double seconds,
                     const ModelSource& models) {
  LiveGuess g;
  if (auto t = estimate_tempo(samples, rate)) g.bpm = t->primary.bpm;
  if (!(seconds >= kLiveKeySeconds)) return g;
  std::vector<float> x = resample_to_22050(samples, rate);
  if (x.size() <= 22050) return g;
  SemitoneSpectrogram spec = semitone_spectrogram(x);
  auto probs = run_chord_model(spec.values, spec.frames, models);
  if (!probs || !chords_confident(*probs, spec.values, spec.frames)) return g;
  auto ranking = estimate_key(*probs, spec.values, spec.frames);
  if (!ranking || ranking->size() < 2) return g;
  const KeyScore& best = (*ranking)[0];
  if (best.score - (*ranking)[1].score >= 0.05f) {
    g.key = key_text(((best.tonic % 12) + 12) % 12, best.minor);
  }
  return g;
}

namespace {

struct LiveChild {
  std::optional<platform::ChildProcess> process;
  bool tried = false;
};

void stop_live_helper(LiveChild& c) {
  if (c.process) c.process->kill_and_wait();
  c.process.reset();
}

bool send_block(LiveChild& c, std::span<const float> block, double rate, double seconds,
                platform::Deadline deadline) {
  return write_live_block(
      [&](std::span<const std::byte> bytes) {
        return c.process->write_all(bytes, deadline) == platform::IoOutcome::done;
      },
      rate, seconds, block);
}

// The helper's reply line; none when it ended, hung or answered nonsense.
std::optional<LiveGuess> read_reply(LiveChild& c, platform::Deadline deadline) {
  std::string line;
  if (c.process->read_line(line, deadline) != platform::IoOutcome::done || line.empty()) {
    return std::nullopt;
  }
  auto guess = read_live_guess(line);
  if (!guess) return std::nullopt;
  return *guess;
}

}  // namespace

void live_helper_loop(std::weak_ptr<LiveEstimate> slot, std::shared_ptr<TakeShared> take,
                      LiveLoopOptions options) {
  LiveChild child;
  double last_seconds = 0.0;
  std::vector<float> block;
  for (;;) {
    std::this_thread::sleep_for(options.period);
    auto estimate = slot.lock();
    if (!estimate) break;
    if (take->paused.load()) continue;
    if (!child.process && !child.tried) {
      child.tried = true;
      if (options.helper) {
        if (auto p =
                platform::ChildProcess::start(*options.helper, {"--live"}, {}, live_helper_name)) {
          child.process.emplace(std::move(*p));
        }
      }
    }
    double rate = 0.0, seconds = 0.0;
    {
      // Only a copy is made under the lock: the take writer takes it every few
      // milliseconds, and a slow helper must never hold it up.
      std::lock_guard lock(take->history_lock);
      rate = take->history_rate;
      seconds = rate > 0.0 ? static_cast<double>(take->sound_frames) / rate : 0.0;
      if (!(seconds > last_seconds) || seconds < kLiveLeastSeconds) continue;
      std::size_t n =
          std::min(take->history.size(), sat_cast<std::size_t>(kLiveHistorySeconds * rate));
      block.assign(take->history.end() - static_cast<std::ptrdiff_t>(n), take->history.end());
    }
    std::optional<LiveGuess> guess;
    auto deadline = std::chrono::steady_clock::now() + options.reply_limit;
    if (child.process && send_block(child, block, rate, seconds, deadline)) {
      guess = read_reply(child, deadline);
      if (!guess) stop_live_helper(child);
    } else {
      // No helper, or it did not take the block: this round and every later one
      // guess here.
      stop_live_helper(child);
      guess = live_guess(block, rate, seconds, options.models);
    }
    if (guess) {
      std::lock_guard lock(estimate->lock);
      apply_live_guess(*estimate, *guess, seconds);
    }
    last_seconds = seconds;
  }
  stop_live_helper(child);
}

void start_live_analysis(std::weak_ptr<LiveEstimate> slot, std::shared_ptr<TakeShared> take) {
  LiveLoopOptions options;
  options.helper = analysis_helper_executable();
  try {
    std::thread([slot = std::move(slot), take = std::move(take),
                 options = std::move(options)]() mutable {
      platform::begin_thread("live analysis");
      live_helper_loop(std::move(slot), std::move(take), std::move(options));
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the take simply shows no live estimate.
  }
}

}  // namespace zib
