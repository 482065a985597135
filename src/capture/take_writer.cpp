// The take writer, in this order: small arithmetic helpers; the writer's state
// (rings, mixing, the cushion and held-back frames, the master sink, live peaks
// and levels); start; one pass of the loop; finish and the cut-back of a master
// a failed write left behind; the one-call `take_writer`.
#include "capture/take_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/numeric.h"
#include "caf/sound_span.h"
#include "log/log.h"

namespace zib {
namespace {

// Turns the drained audio rings into one stereo master file, block by block. Each pass moves new
// frames into queues, builds a block from them, cuts it for pause and stop, adds the song, then
// analyses, writes and publishes it. A successful start must come first, because pass uses the
// sink and sound tracker created there; finish follows once pass has returned false. The working
// state has no lock of its own, so one thread must drive these calls, while progress reaches other
// threads through TakeShared.
constexpr std::size_t kMaxPieceFrames = 4096;
constexpr double kInitialCushionSeconds = 0.03, kCushionStepSeconds = 0.02;
constexpr double kMaxCushionSeconds = 0.2;
constexpr double kOverfillAllowanceSeconds = 0.1, kDriftToleranceSeconds = 0.005;
constexpr double kMinMicWaitSeconds = 0.15, kReferenceDelaySeconds = 2.0;
constexpr double kSoundThreshold = 1e-5;  // mean square over a block

// Unsigned subtraction would wrap to a huge count when b is larger; this gives 0 instead.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Whole milliseconds of a duration for the mixer's log lines; the small nudge
// keeps 0.18 + 0.02 s from printing as 199 ms.
std::uint64_t whole_ms(double seconds) {
  return sat_cast<std::uint64_t>(std::trunc(seconds * 1000 + 1e-6));
}

}  // namespace

struct TakeWriter::State {
  TakeWriterInputs in;
  std::unique_ptr<MasterSink> sink;
  bool both = false;  // computer and microphone: the cushioned mix

  // Constants.
  std::uint64_t block_frames = 1, history_frames = 0;
  double peak_rate = 200;

  // Mixer.
  FrameQueue computer_q, mic_q;
  // Where the next converted frame is read, in microphone frames from the start of the next chunk.
  // It can be as low as -1, which means the previous chunk's last frame, kept in prev_l and
  // prev_r.
  double mic_pos = 0;
  float prev_l = 0, prev_r = 0;
  double cushion_s = kInitialCushionSeconds;
  // hold_back_frames is how much computer sound stays queued after a pass; prev_level_frames is
  // the microphone queue's level at the last piece without microphone, from which new arrivals are
  // measured.
  std::uint64_t hold_back_frames = 0, largest_piece_frames = 0, prev_level_frames = 0;
  bool active = false, announced = false;
  double waiting_s = 0, active_s = 0, level_frames = 0;
  // The smoothed queue level once the microphone has run for 2 s; later drift is judged against
  // it.
  std::optional<double> reference_frames;

  // Song.
  bool song_placed = false, song_started = false, song_ended = false;
  std::int64_t song_pos = 0;
  std::uint64_t song_start_frame = 0, song_end_frame = 0;

  // Totals.
  std::uint64_t skipped_frames = 0;
  double writer_start_s = 0;
  std::optional<double> stop_seen_at_s, first_block_at_s;
  std::vector<float> peaks;
  std::size_t published_peaks = 0;
  float running_peak = 0;
  // Frames analysed so far, and the count at which the current peak closes.
  std::uint64_t peak_counter = 0, peak_threshold = 0;
  std::optional<SoundSpanTracker> sound;
  float largest = 0;
  bool write_failed = false;
  std::uint64_t kept_frames = 0;
  std::optional<Error> cut_back_error;  // the file could not be cut back after it

  // Interleaved left and right samples, so size() / 2 is the frame count. Both buffers are cleared
  // and refilled rather than carrying data between passes.
  std::vector<float> scratch, block_buf;

  double now() const {
    if (in.now) return in.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void log(std::string_view line) const {
    if (in.log)
      in.log(line);
    else
      log_line(line);
  }
  std::uint64_t frames_of(double seconds) const {
    return sat_cast<std::uint64_t>(std::trunc(seconds * in.rate));
  }

  // Resamples by linear interpolation, or copies when the rates match. A chunk's last frame has no
  // right-hand neighbour yet, so the loop stops before it and it becomes prev for the next chunk.
  // With step 0.5 and 4 frames, p runs from 0 to 2.5 and ends at 3, so mic_pos becomes -1; the
  // next chunk then starts on the old last frame, and its second output lies halfway to the new
  // first one.
  void convert_mic(std::span<const float> s) {
    const std::size_t f = s.size() / 2;
    if (std::abs(in.mic_step - 1) < 1e-9) {
      mic_q.append(s.first(f * 2));
      return;
    }
    double p = mic_pos;
    while (p < static_cast<double>(f) - 1) {
      const double fi = std::floor(p);
      const float frac = static_cast<float>(p - fi);
      const auto i = static_cast<std::int64_t>(fi);
      if (i >= 0) {
        const float* a = &s[2 * i];
        mic_q.push_frame(a[0] + (a[2] - a[0]) * frac, a[1] + (a[3] - a[1]) * frac);
      } else if (i == -1) {
        mic_q.push_frame(prev_l + (s[0] - prev_l) * frac, prev_r + (s[1] - prev_r) * frac);
      } else {
        mic_q.push_frame(prev_l, prev_r);
      }
      p += in.mic_step;
    }
    if (f > 0) {
      prev_l = s[2 * f - 2];
      prev_r = s[2 * f - 1];
      mic_pos = p - static_cast<double>(f);
    }
  }

  // Adds up to n microphone frames into the piece that starts at `at`; a piece
  // one frame short repeats its last microphone frame (the microphone is late).
  void mix_mic(std::size_t at, std::size_t piece, std::size_t n) {
    const std::size_t taken = std::min(n, mic_q.frames());
    const float* m = mic_q.front();
    float* b = block_buf.data() + 2 * at;
    for (std::size_t i = 0; i < taken; ++i) {
      b[2 * i] += m[2 * i];
      b[2 * i + 1] += m[2 * i + 1];
    }
    // The block keeps its length while the queue gives up one frame less, which lets a low
    // microphone level recover.
    if (taken > 0 && n + 1 == piece && n < piece) {
      b[2 * n] += m[2 * (taken - 1)];
      b[2 * n + 1] += m[2 * (taken - 1) + 1];
    }
    mic_q.drop(taken);
  }

  // The computer's frames held back behind the cushion stay held until the last
  // pass, which lets them all out.
  enum class HeldBack { keep, release };

  // Moves computer sound into the block piece by piece and adds the microphone once its queue can
  // cover its own bursts. While inactive it measures burst size, raises the hold-back to the
  // cushion, then waits for a fresh burst before starting. The hold k is read once, so a hold-back
  // raised inside the loop takes effect on the next pass.
  void cushioned_mix(HeldBack held_back) {
    const double rate = in.rate;
    const std::uint64_t k = held_back == HeldBack::release ? 0 : hold_back_frames;
    std::uint64_t c = computer_q.frames();
    while (c > k) {
      const std::size_t piece = std::min<std::uint64_t>(c - k, kMaxPieceFrames);
      const std::size_t at = block_buf.size() / 2;
      computer_q.move_to(block_buf, piece);
      std::uint64_t cp = frames_of(cushion_s);
      // The microphone level wanted now: the cushion plus the computer frames due to go out. At
      // 48000 Hz with a 30 ms cushion and 480 frames due, it is 1920; the queue is trimmed back to
      // that once it exceeds 6720.
      const std::uint64_t target = cp + sat_sub(c, hold_back_frames);
      std::uint64_t m = mic_q.frames();
      // What arrived is measured before the overfill trim: a burst longer than the
      // allowance would otherwise be trimmed away unseen every time and the
      // microphone would never start.
      const std::uint64_t arrived = sat_sub(m, prev_level_frames);
      if (m > target + frames_of(kOverfillAllowanceSeconds)) {
        mic_q.drop(m - target);
        m = target;
        level_frames = static_cast<double>(m);
      }
      const double piece_s = static_cast<double>(piece) / rate;
      std::size_t mix = 0;
      if (active) {
        // Too little microphone sound for this piece, so it goes out with computer sound alone. A
        // larger cushion makes the hold-back too small again, which leads through the announcing
        // step before the restart; at the 200 ms limit the hold-back already fits and the restart
        // just waits for a burst.
        if (m < piece) {
          cushion_s = std::min(cushion_s + kCushionStepSeconds, kMaxCushionSeconds);
          log(fmt::format("[mixer] input ran dry after {:.1f} s: the cushion grows to {} ms",
                          active_s, whole_ms(cushion_s)));
          active = false;
          prev_level_frames = m;
        } else {
          active_s += piece_s;
          // Smooths the level over about a second so single bursts don't look like drift: a 10 ms
          // piece moves it 1% of the way. The cap of 1 stops a long piece from overshooting.
          level_frames += (static_cast<double>(m) - level_frames) * std::min(piece_s, 1.0);
          if (!reference_frames && active_s >= kReferenceDelaySeconds)
            reference_frames = level_frames;
          mix = piece;
          // Corrects clock drift by one frame per piece once the level is more than 5 ms off, 240
          // frames at 48000 Hz. At least two frames must be due, or piece - 1 would leave no
          // microphone in the piece.
          if (reference_frames && c - k >= 2) {
            if (level_frames < *reference_frames - kDriftToleranceSeconds * rate) {
              mix = piece - 1;
            } else if (m > piece &&
                       level_frames > *reference_frames + kDriftToleranceSeconds * rate) {
              mic_q.drop(1);
            }
          }
        }
      } else {
        prev_level_frames = m;
        // The piece after an announcement is not measured: output may have paused while the
        // hold-back filled, so the arrivals would cover several bursts and inflate the largest
        // one. Otherwise a 50 ms burst gives a cushion of 70 ms.
        if (!announced) {
          largest_piece_frames = std::max(largest_piece_frames, arrived);
          if (m > 0) waiting_s += piece_s;
          cushion_s =
              std::min(std::max(cushion_s, static_cast<double>(largest_piece_frames) / rate +
                                               kCushionStepSeconds),
                       kMaxCushionSeconds);
          cp = frames_of(cushion_s);
        }
        if (m < piece + cp || waiting_s < kMinMicWaitSeconds) {
          // not ready yet
        } else if (hold_back_frames < cp) {
          log(fmt::format(
              "[mixer] input: cushion {} ms, largest piece {} ms: the Mac's sound held "
              "back as long",
              whole_ms(cushion_s), whole_ms(static_cast<double>(largest_piece_frames) / rate)));
          hold_back_frames = cp;
          announced = true;
        } else if (announced) {
          announced = false;
        } else if (2 * arrived >= largest_piece_frames) {
          // Starting just after a burst of at least half the largest size means the queue is near
          // its fullest. The check above ensures m is at least piece + cp, so this drop cannot
          // underflow, and mixing the piece leaves exactly the cushion.
          mic_q.drop(m - (piece + cp));
          active = true;
          reference_frames.reset();
          level_frames = static_cast<double>(piece + cp);
          active_s = piece_s;
          mix = piece;
        }
      }
      if (mix > 0) mix_mic(at, piece, mix);
      c = computer_q.frames();
    }
    // The computer's sound is the time base; should it ever stop coming, the
    // microphone's queue must not grow without bound.
    const std::uint64_t bound =
        frames_of(kMaxCushionSeconds + 1.0) + hold_back_frames + computer_q.frames();
    if (mic_q.frames() > bound) mic_q.drop(mic_q.frames() - bound);
  }

  // Adds the song at a position fixed by the first block that finds it playing; `written` is the
  // take frame where this block starts. Until the song has moved past frame 0, the method returns
  // and tries again with the next block.
  void mix_song(std::uint64_t written) {
    const std::size_t frames = block_buf.size() / 2;
    if (!in.song_samples || !in.song_state || frames == 0) return;
    const auto big = static_cast<std::int64_t>(frames);
    std::int64_t b;
    if (!song_placed) {
      const std::uint64_t position = in.song_state->position.load();
      if (position == 0 || in.song_state->rate <= 0) return;
      const auto played =
          sat_round<std::int64_t>(static_cast<double>(position) / in.song_state->rate * in.rate);
      // b is the song frame under the block's first frame. Sound still queued has yet to be
      // written, so it is subtracted: 480 played, a 480-frame block and 960 queued give -960, and
      // the song begins two blocks later. The cap at 0 keeps the song's opening from being
      // skipped.
      b = std::min<std::int64_t>(played - big - static_cast<std::int64_t>(computer_q.frames()), 0);
    } else {
      b = song_pos;
    }
    const auto total = static_cast<std::int64_t>(in.song_samples->size() / 2);
    const auto w = static_cast<std::int64_t>(written);
    if (!song_started && b <= 0 && b + big > 0) {
      song_started = true;
      song_start_frame = static_cast<std::uint64_t>(w - b);
    }
    // The end lies in this block when it falls after b and no later than b + big. With b = 800, a
    // song of 1000 frames, a block of 480 and w = 5000, the end is take frame 5200.
    if (!song_ended && b < total && b + big >= total) {
      song_ended = true;
      song_end_frame = static_cast<std::uint64_t>(w + total - b);
    }
    const float* song = in.song_samples->data();
    // Starting at `big` skips the adding loop while the start, end and position are still tracked.
    const std::int64_t first = in.song_in_computer_sound ? big : std::max<std::int64_t>(0, -b);
    for (std::int64_t i = first; i < big && b + i < total; ++i) {
      block_buf[2 * i] += song[2 * (b + i)];
      block_buf[2 * i + 1] += song[2 * (b + i) + 1];
    }
    song_placed = true;
    song_pos = b + big;
    if (song_ended) in.shared->song_end.store(song_end_frame + 1);
  }

  // Feeds the peak list and the sound tracker; finish also calls it for padding. NaN samples count
  // as silence in the peaks.
  void analyse(std::span<const float> frames) {
    for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
      const float l = frames[i], r = frames[i + 1];
      float fp = 0;
      if (!std::isnan(l)) fp = std::max(fp, std::abs(l));
      if (!std::isnan(r)) fp = std::max(fp, std::abs(r));
      running_peak = std::max(running_peak, fp);
      largest = std::max(largest, fp);
      if (++peak_counter >= peak_threshold) {
        peaks.push_back(running_peak);
        running_peak = 0;
        // Computed from the number of peaks rather than by adding a fixed step, so rounding
        // doesn't build up: at 44100 Hz a peak spans 220.5 frames, and the second closes at
        // exactly 441.
        peak_threshold =
            sat_round<std::uint64_t>(static_cast<double>(peaks.size() + 1) * peak_rate / 200.0);
      }
    }
    sound->add(frames.first(frames.size() / 2 * 2));
  }

  // Runs after a successful write, so the live view shows frames the sink has accepted.
  void publish(std::span<const float> frames, float block_peak) {
    TakeShared& sh = *in.shared;
    {
      std::lock_guard guard(sh.history_lock);
      sh.history_rate = in.rate;
      for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
        sh.window.push_back((frames[i] + frames[i + 1]) * 0.5f);
        if (sh.window.size() == block_frames) {
          double ms = 0;
          for (float v : sh.window) ms += double(v) * v;
          ms /= static_cast<double>(block_frames);
          // A steady level of 0.0032 passes the threshold and 0.003 does not. After the first loud
          // window, quiet ones join the history too, but sound_frames counts loud windows alone.
          sh.sound_seen = sh.sound_seen || ms >= kSoundThreshold;
          if (sh.sound_seen) {
            sh.history.insert(sh.history.end(), sh.window.begin(), sh.window.end());
            if (ms >= kSoundThreshold) sh.sound_frames += block_frames;
            // Lets the history run 50 windows, about a second, past its 30 s before trimming, so
            // the costly erase from the front doesn't happen for every window.
            if (sh.history.size() > history_frames + 50 * block_frames)
              sh.history.erase(sh.history.begin(),
                               sh.history.end() - static_cast<std::ptrdiff_t>(history_frames));
          }
          sh.window.clear();
        }
      }
    }
    sh.frames_written.store(sink->frames());
    if (!std::isnan(block_peak) && block_peak > sh.peak.load()) sh.peak.store(block_peak);
    std::lock_guard guard(sh.peaks_lock);
    // Appends just the peaks added since the last publish. The history lock was released at the
    // end of its block, so the two locks are not held together.
    sh.peaks.insert(sh.peaks.end(), peaks.begin() + static_cast<std::ptrdiff_t>(published_peaks),
                    peaks.end());
    published_peaks = peaks.size();
  }

  // Keeps the unfinished peak at the end of the take. At 48000 Hz, 10 peaks cover 2400 frames, so
  // a count of 2500 adds one more and 2400 adds none.
  void push_last_peak() {
    if (sat_round<std::uint64_t>(static_cast<double>(peaks.size()) * peak_rate / 200.0) <
        peak_counter)
      peaks.push_back(running_peak);
  }

  void sound_span(TakeResult& r, std::uint64_t frames) {
    const SoundSpan span = sound->finish(frames);
    r.lead_in_fraction = span.start;
    r.tail_fraction = span.end;
  }
};

TakeWriter::TakeWriter(TakeWriterInputs inputs) : s_(std::make_unique<State>()) {
  s_->in = std::move(inputs);
}
TakeWriter::~TakeWriter() = default;

Result<void> TakeWriter::start() {
  State& s = *s_;
  auto opener = s.in.open_master ? s.in.open_master : caf_master_sink();
  auto sink = opener(s.in.master_path, s.in.rate);
  if (!sink) {
    // Without a file the take would "record" for minutes with nothing kept: stop
    // it at once instead of reporting at the end.
    if (s.in.capture_stopped)
      s.in.capture_stopped(
          fmt::format("ZIB couldn’t create the take’s file ({})", sink.error().text));
    return fail(sink.error());
  }
  s.sink = std::move(*sink);
  const double rate = s.in.rate;
  s.block_frames = std::max<std::uint64_t>(1, sat_round<std::uint64_t>(0.02 * rate));
  s.sound.emplace(rate);
  s.history_frames = sat_cast<std::uint64_t>(std::trunc(30 * rate));
  // The floor of 200 gives each peak at least one frame even at a very low rate.
  s.peak_rate = std::max(rate, 200.0);
  s.peak_threshold = sat_round<std::uint64_t>(s.peak_rate / 200.0);
  // A switch channel counts as a microphone even before it has delivered a reader, because the
  // mode is chosen once here.
  s.both = s.in.computer.has_value() && (s.in.mic.has_value() || s.in.mic_switches != nullptr);
  s.writer_start_s = s.now();
  return {};
}

bool TakeWriter::pass() {
  State& s = *s_;
  // Read before the rings are drained, so the pass that sees the stop still collects what they
  // hold and writes it before returning false.
  const bool stop = s.in.stop_requested && s.in.stop_requested->load();
  if (stop && !s.stop_seen_at_s) s.stop_seen_at_s = s.now() - s.writer_start_s;

  if (s.in.mic_switches) {
    if (auto sw = s.in.mic_switches->try_receive()) {
      if (s.in.mic) {
        s.scratch.clear();
        s.in.mic->take_all(s.scratch);
        s.mic_q.append(s.scratch);
      }
      s.in.mic = std::move(sw->reader);
      s.in.mic_step = sw->rate / s.in.rate;
      // Restarts interpolation for the new input; the old position and last frame would otherwise
      // blend two microphones. A 44100 Hz input in a 48000 Hz take gives a step of 0.91875.
      s.mic_pos = 0;
      s.prev_l = s.prev_r = 0;
    }
  }
  if (s.in.computer) {
    s.scratch.clear();
    s.in.computer->take_all(s.scratch);
    s.computer_q.append(s.scratch);
  }
  if (s.in.mic) {
    s.scratch.clear();
    s.in.mic->take_all(s.scratch);
    s.convert_mic(s.scratch);
  }

  s.block_buf.clear();
  if (s.both) {
    s.cushioned_mix(stop ? State::HeldBack::release : State::HeldBack::keep);
  } else if (s.in.computer) {
    s.computer_q.move_to(s.block_buf, s.computer_q.frames());
  } else {
    s.mic_q.move_to(s.block_buf, s.mic_q.frames());
  }

  // Paused frames are still drained, so the queues don't fill up, and are counted because the stop
  // time below includes the pause.
  if (s.in.shared->paused.load()) {
    s.skipped_frames += s.block_buf.size() / 2;
    s.block_buf.clear();
  }
  const std::uint64_t written = s.sink->frames();
  if (const std::uint64_t stop_us = s.in.shared->stop_time_us.load()) {
    // Frames still allowed before the stop instant. A stop at 10 s with 2 s paused at 48000 Hz
    // allows 384000 frames; with 383900 written, a 480-frame block is cut to 100.
    const std::uint64_t limit = sat_sub(
        sat_sub(sat_cast<std::uint64_t>(std::trunc(static_cast<double>(stop_us) / 1e6 * s.in.rate)),
                s.skipped_frames),
        written);
    if (s.block_buf.size() / 2 > limit) s.block_buf.resize(limit * 2);
  }
  s.mix_song(written);

  if (!s.block_buf.empty()) {
    if (!s.first_block_at_s) s.first_block_at_s = s.now() - s.writer_start_s;
    s.analyse(s.block_buf);
    float block_peak = 0;
    for (float v : s.block_buf)
      if (!std::isnan(v)) block_peak = std::max(block_peak, std::abs(v));
    if (auto w = s.sink->write_frames(s.block_buf); !w) {
      s.log(fmt::format("[take] write failed: {}", w.error().text));
      s.write_failed = true;
      // The failed write may have left part of a block behind, so the file is cut back to whole
      // frames, and finish reports that kept count. If the cut-back fails as well, finish returns
      // its error instead.
      auto kept = s.sink->cut_back(s.sink->frames());
      if (!kept) {
        s.cut_back_error = kept.error();
        return false;
      }
      s.kept_frames = *kept;
      std::string message =
          w.error().kind == ErrorKind::storage_full
              ? std::string("ZIB couldn’t write any more of the take (the disk is full)")
              : fmt::format("ZIB couldn’t write any more of the take ({})", w.error().text);
      if (s.in.capture_stopped) s.in.capture_stopped(std::move(message));
      return false;
    }
    s.publish(s.block_buf, block_peak);
  }
  return !stop;
}

Result<TakeResult> TakeWriter::finish() {
  State& s = *s_;
  if (!s.sink) return fail(Error::other("no writer"));
  TakeResult r;
  r.rate = s.in.rate;
  r.input_name = s.in.input_name;
  // A take ended by a failed write still gives a usable result, with song_complete left false.
  if (s.write_failed) {
    if (s.cut_back_error) return fail(*s.cut_back_error);
    r.frames = s.kept_frames;
    s.push_last_peak();
    // The failed block was analysed before it was written, so the peaks can run past the file.
    // Keeping 1000 frames at 48000 Hz allows 5 peaks.
    const auto limit =
        static_cast<std::size_t>(std::ceil(200.0 * static_cast<double>(s.kept_frames) / s.in.rate));
    if (s.peaks.size() > limit) s.peaks.resize(limit);
    r.peaks = std::move(s.peaks);
    r.peak = s.largest;
    s.sound_span(r, s.kept_frames);
    return r;
  }
  const std::uint64_t written = s.sink->frames();
  const std::uint64_t second = sat_round<std::uint64_t>(s.in.rate);
  // Pads a short take with silence to one second: 30000 frames at 48000 Hz gain 18000. The padding
  // is analysed too, so peaks and file stay equally long; an empty take gets none.
  if (written > 0 && written < second) {
    std::vector<float> silence((second - written) * 2, 0.0f);
    s.analyse(silence);
    if (auto w = s.sink->write_frames(silence); !w) return fail(w.error());
    s.in.shared->frames_written.store(s.sink->frames());
  }
  const double stop_at = s.stop_seen_at_s ? *s.stop_seen_at_s : s.now() - s.writer_start_s;
  s.log(fmt::format(
      "[take] {:.3f} s written; {:.3f} s from the writer's start to the stop; the first frames {} "
      "ms in",
      static_cast<double>(s.sink->frames()) / s.in.rate, stop_at,
      s.first_block_at_s ? static_cast<std::int64_t>(std::trunc(*s.first_block_at_s * 1000)) : -1));
  auto frames = s.sink->finish();
  if (!frames) return fail(frames.error());
  r.frames = *frames;
  s.push_last_peak();
  r.peaks = std::move(s.peaks);
  r.peak = s.largest;
  // Both ends must lie inside the finished file; otherwise the song's frame fields stay 0.
  r.song_complete = s.song_started && s.song_ended && s.song_start_frame < s.song_end_frame &&
                    s.song_end_frame <= r.frames;
  if (r.song_complete) {
    r.song_start_frame = s.song_start_frame;
    r.song_end_frame = s.song_end_frame;
  }
  s.sound_span(r, r.frames);
  return r;
}

Result<TakeResult> take_writer(TakeWriterInputs inputs) {
  // Copied out first, because the next line moves the inputs away.
  auto sleep = inputs.sleep;
  TakeWriter writer(std::move(inputs));
  if (auto started = writer.start(); !started) return fail(started.error());
  while (writer.pass()) {
    if (sleep)
      sleep();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return writer.finish();
}

}  // namespace zib
