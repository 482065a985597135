// The tempo and key shown while a take records. Once a second the "live
// analysis" thread sends the take's last 30 s of sound to a "--live" helper
// (or guesses itself when there is none) and steadies the guesses: a value is
// shown once it has come back several rounds in a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "analysis/model_runs.h"
#include "analysis/records.h"
#include "capture/take_shared.h"

namespace zib {

inline constexpr double kLiveLeastSeconds = 4.0;
inline constexpr double kLiveKeySeconds = 6.0;
inline constexpr double kLiveHistorySeconds = 30.0;

// A value put on screen only once the guesses agree: three rounds in a row for
// the first one, five to replace it, so a stray guess never flickers.
template <typename T>
struct SteadyValue {
  std::optional<T> shown;
  std::optional<T> candidate;
  std::uint32_t count = 0;
};

// The slot the main window reads (under `lock`, only the shown values).
struct LiveEstimate {
  std::mutex lock;
  SteadyValue<std::int64_t> bpm;
  SteadyValue<std::string> key;
};

// The steadying rules for one round's guess (the caller holds the slot's lock).
void apply_live_guess(LiveEstimate& slot, const LiveGuess& guess, double seconds);

// What the "--live" helper computes for one block; also the in-process fallback.
LiveGuess live_guess(std::span<const float> samples, double rate, double seconds,
                     const ModelSource& models = {});

struct LiveLoopOptions {
  // What to start with "--live"; none runs every guess on the thread.
  std::optional<std::filesystem::path> helper;
  std::chrono::milliseconds period{1000};
  // How long a block and its reply may take before the helper counts as hung.
  std::chrono::milliseconds reply_limit{10000};
  ModelSource models;
};

// The body of the "live analysis" thread; returns once the slot is gone.
void live_helper_loop(std::weak_ptr<LiveEstimate> slot, std::shared_ptr<TakeShared> take,
                      LiveLoopOptions options);

// Starts the "live analysis" thread (detached) for a take that has started.
void start_live_analysis(std::weak_ptr<LiveEstimate> slot, std::shared_ptr<TakeShared> take);

}  // namespace zib
