/*
 * Turns a play request into a running output stream and fills its buffers. The loader opens or
 * reuses the clip's audio, converts it when the device runs at another rate, seeds the shared
 * cells and then starts the stream. From there the callback takes its orders (range, seek, gain)
 * from the cells once per buffer and writes its position back, so neither side waits on a lock
 * here. Positions in the cells are frames at the device's rate, and a frame's left sample sits at
 * twice its number.
 */
#include "player/player.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <new>

#include "base/numeric.h"
#include "capture/mic_input.h"
#include "platform/fatal_signals.h"
#include "platform/folders.h"

namespace zib {
namespace {

// Touches one sample per 4-KiB page so the audio thread finds them resident.
float touch(std::span<const float> samples, std::size_t from, std::size_t to) {
  float sum = 0;
  // The end is cut to the samples there are, so a window reaching past the clip, or starting
  // beyond it, is harmless.
  for (std::size_t k = from; k < std::min(to, samples.size()); k += 1024) sum += samples[k];
  return sum;
}

void read_ahead_loop(std::shared_ptr<PlayerState> cells, std::shared_ptr<const PlayerAudio> audio,
                     std::uint64_t window) {
  platform::begin_thread("playback read-ahead");
  // The volatile sum keeps the compiler from dropping the reads, whose values nobody needs.
  volatile float sink = 0;
  const auto samples = audio->playable();
  while (cells->read_ahead_running.load()) {
    const std::uint64_t p = cells->position.load(), ls = cells->loop_start.load();
    sink = sink + touch(samples, 2 * p, 2 * (p + window));
    // A loop wrap jumps back to the start, so that stretch is kept resident too: with the loader's
    // 3-s window, half a second of it.
    sink = sink + touch(samples, 2 * ls, 2 * (ls + window / 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A missing name goes without quotation marks, which tells it from a device called (none).
std::string quoted(const std::optional<std::string>& name) {
  return name ? fmt::format("\"{}\"", *name) : std::string("(none)");
}

}  // namespace

PlayerOutput::PlayerOutput(std::shared_ptr<PlayerState> c, std::shared_ptr<const PlayerAudio> a,
                           std::uint32_t ch, double rate, float gain, std::uint64_t start)
    : cells(std::move(c)), audio(std::move(a)), channels(ch), p(start), g(gain), target(gain) {
  // At 48000 Hz the fade is 144 frames and the ramp 19200. Both are at least 1 because the
  // callback divides by them.
  fade = std::max<std::uint64_t>(1, sat_cast<std::uint64_t>(0.003 * rate));
  ramp = std::max(1.0f, static_cast<float>(0.4 * rate));
}

void PlayerOutput::operator()(std::span<float> buffer) {
  const std::uint64_t ls = cells->loop_start.load(std::memory_order_relaxed);
  const std::uint64_t le = cells->loop_end.load(std::memory_order_relaxed);
  const bool looping = cells->looping.load(std::memory_order_relaxed);
  // The exchange takes the request and clears it in one step, so each seek is carried out once and
  // one stored meanwhile is not lost.
  const std::uint64_t seek = cells->seek.exchange(kNoSeek);
  const float wanted = cells->gain.load(std::memory_order_relaxed);
  const auto a = audio->playable();
  const std::uint64_t total = a.size() / 2;
  const std::uint64_t end = std::min(le, total);
  if (!(wanted == target)) {
    target = wanted;
    // The ramp starts from the gain reached so far, so a change in mid-ramp causes no jump and
    // again takes the full ramp time.
    step = (target - g) / ramp;
  }
  // The old position moves to q and fades out from there while p fades in at the target. A seek
  // during a crossfade starts a new one from the current p.
  if (seek != kNoSeek) {
    crossfading = true;
    q = p;
    n = 0;
    p = std::min(seek, total);
  }
  const std::size_t c = std::max<std::uint32_t>(channels, 1);
  const std::size_t frames = buffer.size() / c;
  const auto kf = static_cast<float>(fade);
  for (std::size_t f = 0; f < frames; ++f) {
    float l = 0, r = 0;
    bool read = false;
    float e = 1;
    if (!ended && p >= end) {
      // On a wrap the outgoing part runs on past the loop's end while the start fades in. An empty
      // range cannot loop and ends instead; once ended is set, the remaining frames are silent.
      if (looping && end > ls) {
        crossfading = true;
        q = end;
        n = 0;
        p = ls;
        read = true;
      } else {
        ended = true;
      }
    } else if (!ended && p < total) {
      read = true;
    }
    if (read) {
      // i counts frames played since the stream opened, so this fade-in happens once and not after
      // seeks. The fade-out applies only without looping: with a fade of 144 and 36 frames left,
      // the factor is 0.25.
      e = i < fade ? static_cast<float>(i) / kf : 1.0f;
      if (!looping && p < le && end - p < fade) e = std::min(e, static_cast<float>(end - p) / kf);
      l = a[2 * p] * e;
      r = a[2 * p + 1] * e;
      if (crossfading) {
        // The two weights add up to 1: at n = 36 of 144 the new place counts a quarter and the old
        // one three quarters. Where the old place runs past the clip, it counts as silence.
        const float u = static_cast<float>(n) / kf;
        if (q + n < total) {
          l = l * u + a[2 * (q + n)] * (1 - u);
          r = r * u + a[2 * (q + n) + 1] * (1 - u);
        } else {
          l *= u;
          r *= u;
        }
        ++n;
        crossfading = n < fade;
      }
      ++p;
      ++i;
    }
    if (g != target) {
      g += step;
      // Rounded steps may pass the target or be too small to count, so the gain is set to it
      // exactly and the ramp stops.
      if ((step > 0 && g >= target) || (step < 0 && g <= target) || step == 0) g = target;
    }
    l = std::clamp(l * g, -1.0f, 1.0f);
    r = std::clamp(r * g, -1.0f, 1.0f);
    float* out = buffer.data() + f * c;
    // A mono device gets the mean of both sides; channels beyond the second stay silent.
    if (c < 2) {
      out[0] = (l + r) * 0.5f;
    } else {
      out[0] = l;
      out[1] = r;
      for (std::size_t k = 2; k < c; ++k) out[k] = 0;
    }
  }
  cells->position.store(p, std::memory_order_relaxed);
  // Stored after the position, so a reader that sees the end also sees the final position.
  if (ended) cells->ended.store(true);
}

Player::~Player() {
  cells->read_ahead_running.store(false);
  stream.reset();
}

void Player::set_loop_range(double start_seconds, double end_seconds) {
  const auto start = sat_cast<std::uint64_t>(start_seconds * rate);
  const auto end_raw = sat_cast<std::uint64_t>(end_seconds * rate);
  cells->loop_start.store(start);
  // The range keeps at least one frame. The test below uses the raw end, so an empty or reversed
  // span always seeks to its start.
  cells->loop_end.store(std::max(start + 1, end_raw));
  const std::uint64_t p = cells->position.load();
  if (p < start || p >= end_raw) cells->seek.store(start);
}

Result<std::vector<float>> convert_for_output(std::span<const float> playable, double file_rate,
                                              double output_rate) {
  const std::uint64_t frames = playable.size() / 2;
  const double ratio = file_rate / output_rate;
  const auto out_frames = sat_cast<std::uint64_t>(static_cast<double>(frames) / ratio);
  std::vector<float> out;
  try {
    out.resize(out_frames * 2);
  } catch (const std::bad_alloc&) {
    return fail(Error::other("not enough memory to play this clip"));
  } catch (const std::length_error&) {
    return fail(Error::other("not enough memory to play this clip"));
  }
  for (std::uint64_t j = 0; j < out_frames; ++j) {
    // x is the place in the source: from 44100 to 48000 Hz the ratio is 0.91875, so output frame 2
    // lies at 1.8375, between source frames 1 and 2. The last source frame has no right neighbour
    // and is held.
    const double x = static_cast<double>(j) * ratio;
    const auto k = static_cast<std::uint64_t>(x);
    const auto frac = static_cast<float>(x - static_cast<double>(k));
    for (int ch = 0; ch < 2; ++ch) {
      const float a0 = playable[2 * k + ch];
      out[2 * j + ch] = k + 1 < frames ? a0 + (playable[2 * (k + 1) + ch] - a0) * frac : a0;
    }
  }
  return out;
}

PlayerLoaded load_player(PlayRequest req) {
  PlayerLoaded loaded;
  loaded.generation = req.generation;
  loaded.clip_id = req.recording.id;
  auto failed = [&](std::string text) {
    loaded.outcome = std::move(text);
    return std::move(loaded);
  };
  platform::AudioHost& host = req.host ? *req.host : platform::system_audio_host();

  std::shared_ptr<const PlayerAudio> opened = req.cached;
  double file_rate = req.cached_rate;
  if (!opened) {
    // Checked before the join below, because joining an absolute path would discard the folder.
    if (!is_bare_file_name(req.recording.master_file))
      return failed(fmt::format("{}: not a master file name", req.recording.master_file));
    const auto folder = req.recordings.empty() ? recordings_dir() : req.recordings;
    auto master = open_master_mapped(folder / req.recording.master_file);
    if (!master) return failed(master.error().text);
    file_rate = master->sample_rate();
    auto audio = std::make_shared<PlayerAudio>();
    audio->master = std::make_shared<const MasterAudio>(std::move(*master));
    const std::size_t count = audio->master->samples().size();
    // Whole frames are doubled, so the offset is even and starts on a left sample; a crop beyond
    // the end leaves empty audio.
    audio->offset = std::min<std::size_t>(
        2 * sat_cast<std::size_t>(req.recording.crop_start * file_rate), count);
    opened = std::move(audio);
  }

  auto sink = host.default_sink();
  if (!sink) return failed("no output device");
  if (sink->channels == 0 || sink->rate <= 0) return failed("Device does not support output");
  const double t = sink->rate;

  std::shared_ptr<const PlayerAudio> audio = opened;
  if (std::abs(t - file_rate) >= 0.5) {
    auto converted = convert_for_output(opened->playable(), file_rate, t);
    if (!converted) return failed(converted.error().text);
    auto memory = std::make_shared<PlayerAudio>();
    memory->memory = std::make_shared<const std::vector<float>>(std::move(*converted));
    audio = std::move(memory);
  }

  const std::uint64_t total = audio->frames();
  const std::uint64_t s = std::min(sat_cast<std::uint64_t>(req.start_seconds * t), total);
  std::uint64_t e = sat_cast<std::uint64_t>(req.end_seconds * t);
  // An end before the start becomes the start, giving an empty range that ends at the first frame.
  if (e < s) e = sat_cast<std::uint64_t>(req.start_seconds * t);
  e = std::min(e, total);

  auto player = std::make_unique<Player>();
  player->rate = t;
  auto& cells = *player->cells;
  cells.position = s;
  cells.loop_start = s;
  cells.loop_end = e;
  cells.looping = req.looping;
  cells.gain = req.gain;

  if (audio->mapped()) {
    const auto window = sat_cast<std::uint64_t>(3.0 * t);
    // The first pages are read before the stream starts, so its first buffers need not wait for
    // the disk.
    volatile float warm = touch(audio->playable(), 2 * s, 2 * (s + window));
    (void)warm;
    try {
      // Detached, the thread may outlive the player by a round; its own shared pointers keep the
      // cells and audio alive.
      std::thread(read_ahead_loop, player->cells, audio, window).detach();
    } catch (const std::system_error&) {
      // Playback goes on; the pages are read on demand.
    }
  }

  auto stream = host.open_output(*sink, sink->channels, t,
                                 PlayerOutput(player->cells, audio, sink->channels, t, req.gain, s),
                                 stderr_error_callback("player"));
  if (!stream) return failed(stream.error().text);  // the player's drop ends the read-ahead
  if (auto played = (*stream)->play(); !played) return failed(played.error().text);
  player->stream = std::move(*stream);
  player->device_name = sink->name;
  player->device_label = sink->description;
  // The audio goes back unconverted with its file rate, so a later request can reuse it for a
  // device of any rate.
  loaded.outcome = LoadedPlayer{std::move(player), std::move(opened), file_rate};
  return loaded;
}

void start_playback(PlayRequest request, const std::function<void(PlayerLoaded)>& deliver) {
  deliver(load_player(std::move(request)));
}

std::optional<std::string> PlaybackWatch::check(double position_seconds,
                                                std::optional<std::string> default_output) {
  // Positions 1.5, 1.5, 1.5 report a stall at the third check. The reset then makes a further
  // report need three more checks.
  if (std::abs(position_seconds - last_) < 1e-9) {
    if (++unchanged_ >= 2) {
      unchanged_ = 0;
      last_ = -1;
      return std::string("(stalled)");
    }
  } else {
    unchanged_ = 0;
    last_ = position_seconds;
  }
  return default_output;
}

std::string output_changed_line(const std::optional<std::string>& from,
                                const std::optional<std::string>& to, double seconds) {
  return fmt::format("[player] the output changed ({} → {}): on from {:.2f} s", quoted(from),
                     quoted(to), seconds);
}

}  // namespace zib
