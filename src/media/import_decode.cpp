// Sections: FFmpeg input (open, first audio stream, decoder) · stereo block
// (master, peaks, sound span) · the import steps.
#include "media/import_decode.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <system_error>

#include "base/numeric.h"
#include "caf/caf.h"
#include "caf/peaks.h"
#include "media/ffmpeg_util.h"
#include "platform/folders.h"

namespace zib {

namespace {

namespace fs = std::filesystem;

// Rates outside this range are taken for a broken header, not audio.
constexpr int kMaxImportRate = 1'536'000;

struct Failed {
  ImportFailure kind = ImportFailure::Unreadable;
  std::string detail;
};

Failed unreadable(std::string detail) {
  return {ImportFailure::Unreadable, std::move(detail)};
}
Failed ffmpeg_failed(std::string_view step, int code) {
  return unreadable(fmt::format("{}: {}", step, ffmpeg_error_text(code)));
}
// A failure of the master file: a full disk is NoSpace, anything else Unreadable.
Failed write_failed(const Error& e) {
  return {e.kind == ErrorKind::storage_full ? ImportFailure::NoSpace : ImportFailure::Unreadable,
          e.text};
}

template <class T>
using Step = std::expected<T, Failed>;

// ---- FFmpeg input -----------------------------------------------------------

// The demuxer, decoder and converter of one import, released in any case.
struct Input {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;

  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  Step<void> open(const fs::path& path) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kImportFormats, 0);
    // The prefix keeps a name with a colon from reading as another protocol.
    const std::string url = "file:" + path.string();
    int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(ffmpeg_failed("open", rc));
    // Like FFmpeg's own tools, go on when the probe leaves a stream unresolved:
    // the decoder below decides.
    (void)avformat_find_stream_info(format, nullptr);

    for (unsigned i = 0; i < format->nb_streams; ++i) {
      AVStream* s = format->streams[i];
      if (stream < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        stream = static_cast<int>(i);
      } else {
        s->discard = AVDISCARD_ALL;
      }
    }
    if (stream < 0) return std::unexpected(unreadable("no audio stream"));
    const AVStream* audio = format->streams[stream];
    const AVCodec* decoder = avcodec_find_decoder(audio->codecpar->codec_id);
    if (!decoder) return std::unexpected(ffmpeg_failed("decoder", AVERROR_DECODER_NOT_FOUND));
    codec = avcodec_alloc_context3(decoder);
    if (!codec) return std::unexpected(ffmpeg_failed("decoder", AVERROR(ENOMEM)));
    rc = avcodec_parameters_to_context(codec, audio->codecpar);
    if (rc < 0) return std::unexpected(ffmpeg_failed("decoder", rc));
    codec->pkt_timebase = audio->time_base;
    rc = avcodec_open2(codec, decoder, nullptr);
    if (rc < 0) return std::unexpected(ffmpeg_failed("decoder", rc));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) return std::unexpected(ffmpeg_failed("buffer", AVERROR(ENOMEM)));
    return {};
  }

  int rate() const { return codec->sample_rate; }
  int channels() const { return codec->ch_layout.nb_channels; }
  // The container's duration in seconds; none when it states none.
  std::optional<double> duration_seconds() const {
    if (format->duration == AV_NOPTS_VALUE || format->duration <= 0) return std::nullopt;
    return static_cast<double>(format->duration) / AV_TIME_BASE;
  }
};

// ---- stereo block -------------------------------------------------------------

// Frames on their way to the master: the first two channels of each decoded
// frame (the first twice for mono), written and measured a block at a time.
class StereoBlock {
 public:
  StereoBlock(CafWriter& writer, double rate)
      : writer_(writer), peaks_(rate), sound_(rate), samples_(2 * kImportBlockFrames) {}

  // `count` frames of the left and right channel, `stride` floats apart.
  Result<void> append(const float* left, const float* right, std::size_t stride,
                      std::size_t count) {
    while (count > 0) {
      const std::size_t take = std::min<std::size_t>(count, kImportBlockFrames - filled_);
      float* out = samples_.data() + 2 * filled_;
      for (std::size_t i = 0; i < take; ++i) {
        out[2 * i] = left[i * stride];
        out[2 * i + 1] = right[i * stride];
      }
      left += take * stride;
      right += take * stride;
      count -= take;
      filled_ += take;
      if (filled_ == kImportBlockFrames) {
        if (auto r = flush(); !r) return r;
      }
    }
    return {};
  }

  Result<void> flush() {
    if (filled_ == 0) return {};
    const std::span<const float> block(samples_.data(), 2 * filled_);
    filled_ = 0;
    peaks_.add(block);
    sound_.add(block);
    return write_caf_frames(writer_, block);
  }

  std::vector<float> finish_peaks() && { return std::move(peaks_).finish(); }
  SoundSpan sound_span() const { return sound_.finish(); }

 private:
  CafWriter& writer_;
  PeakAccumulator peaks_;
  SoundSpanTracker sound_;
  std::vector<float> samples_;
  std::size_t filled_ = 0;
};

// Decoded frames to stereo floats at the import's rate: planar or packed floats
// at that rate are read as they are, anything else goes through libswresample
// (to planar floats, same channels, resampled only if a frame's rate differs).
class FrameReader {
 public:
  FrameReader(Input& input, StereoBlock& block) : in_(input), block_(block) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader() { av_channel_layout_uninit(&layout_); }

  Step<void> take(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (channels < 1) return std::unexpected(unreadable("a decoded frame has no channels"));
    const auto count = static_cast<std::size_t>(std::max(0, frame->nb_samples));
    const bool native_rate = frame->sample_rate == in_.rate();
    if (native_rate && frame->format == AV_SAMPLE_FMT_FLTP) {
      auto** planes = reinterpret_cast<float**>(frame->extended_data);
      return written(block_.append(planes[0], planes[channels > 1 ? 1 : 0], 1, count));
    }
    if (native_rate && frame->format == AV_SAMPLE_FMT_FLT) {
      const auto* packed = reinterpret_cast<const float*>(frame->data[0]);
      return written(block_.append(packed, packed + (channels > 1 ? 1 : 0),
                                   static_cast<std::size_t>(channels), count));
    }
    if (!converter_matches(frame)) {
      if (auto r = drain(); !r) return r;
      if (auto r = configure(frame); !r) return r;
    }
    return convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
  }

  // What the converter still holds (a resampler's delay).
  Step<void> drain() {
    if (!in_.swr) return {};
    return convert(nullptr, 0);
  }

 private:
  static Step<void> written(Result<void> r) {
    if (!r) return std::unexpected(write_failed(r.error()));
    return {};
  }

  bool converter_matches(const AVFrame* f) const {
    return in_.swr && f->format == format_ && f->sample_rate == rate_ &&
           av_channel_layout_compare(&f->ch_layout, &layout_) == 0;
  }

  Step<void> configure(const AVFrame* f) {
    swr_free(&in_.swr);
    av_channel_layout_uninit(&layout_);
    if (int rc = av_channel_layout_copy(&layout_, &f->ch_layout); rc < 0) {
      return std::unexpected(ffmpeg_failed("convert", rc));
    }
    format_ = f->format;
    rate_ = f->sample_rate;
    int rc = swr_alloc_set_opts2(&in_.swr, &layout_, AV_SAMPLE_FMT_FLTP, in_.rate(), &layout_,
                                 static_cast<AVSampleFormat>(format_), rate_, 0, nullptr);
    if (rc >= 0) rc = swr_init(in_.swr);
    if (rc < 0) return std::unexpected(ffmpeg_failed("convert", rc));
    planes_.assign(static_cast<std::size_t>(layout_.nb_channels), {});
    return {};
  }

  Step<void> convert(const std::uint8_t** input, int count) {
    while (true) {
      const int room = swr_get_out_samples(in_.swr, count);
      if (room < 0) return std::unexpected(ffmpeg_failed("convert", room));
      std::vector<std::uint8_t*> out(planes_.size());
      for (std::size_t c = 0; c < planes_.size(); ++c) {
        planes_[c].resize(static_cast<std::size_t>(std::max(room, 1)));
        out[c] = reinterpret_cast<std::uint8_t*>(planes_[c].data());
      }
      const int got = swr_convert(in_.swr, out.data(), std::max(room, 1), input, count);
      if (got < 0) return std::unexpected(ffmpeg_failed("convert", got));
      if (got > 0) {
        auto r = block_.append(planes_[0].data(), planes_[planes_.size() > 1 ? 1 : 0].data(), 1,
                               static_cast<std::size_t>(got));
        if (!r) return std::unexpected(write_failed(r.error()));
      }
      // Input is taken whole in one call; only a drain loops until nothing comes.
      if (input || got == 0) return {};
    }
  }

  Input& in_;
  StereoBlock& block_;
  int format_ = -1;
  int rate_ = 0;
  AVChannelLayout layout_{};
  std::vector<std::vector<float>> planes_;
};

// Every frame of the first audio stream into `reader`. A packet the decoder
// rejects as invalid is skipped, as FFmpeg's own tools do; any other error of
// the demuxer or the decoder ends the import.
Step<void> decode_all(Input& in, FrameReader& reader) {
  auto receive = [&]() -> Step<void> {
    while (true) {
      const int rc = avcodec_receive_frame(in.codec, in.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc == AVERROR_INVALIDDATA) continue;
      if (rc < 0) return std::unexpected(ffmpeg_failed("decode", rc));
      auto taken = reader.take(in.frame);
      av_frame_unref(in.frame);
      if (!taken) return taken;
    }
  };
  while (true) {
    int rc = av_read_frame(in.format, in.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) return std::unexpected(ffmpeg_failed("read", rc));
    if (in.packet->stream_index != in.stream) {
      av_packet_unref(in.packet);
      continue;
    }
    rc = avcodec_send_packet(in.codec, in.packet);
    av_packet_unref(in.packet);
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) {
      return std::unexpected(ffmpeg_failed("decode", rc));
    }
    if (auto r = receive(); !r) return r;
  }
  if (int rc = avcodec_send_packet(in.codec, nullptr); rc < 0 && rc != AVERROR_EOF) {
    return std::unexpected(ffmpeg_failed("decode", rc));
  }
  if (auto r = receive(); !r) return r;
  return reader.drain();
}

// ---- the import steps -------------------------------------------------------

struct Decoded {
  std::uint64_t frames = 0;
  double rate = 0.0;
  SoundSpan sound_span;
  std::vector<float> peaks;
};

// Steps 3-9 for a master at `target`; on failure the master is already gone.
Step<Decoded> decode_to_master(const ImportJob& job, const fs::path& target) {
  quiet_ffmpeg_log();
  Input in;
  if (auto r = in.open(job.path); !r) return std::unexpected(r.error());
  const int rate = in.rate();
  if (rate <= 0 || rate > kMaxImportRate) {
    return std::unexpected(unreadable(fmt::format("no usable sample rate ({} Hz)", rate)));
  }
  if (in.channels() < 1) return std::unexpected(unreadable("no channels"));

  // The decoded size, from the container's duration, must fit with room to spare.
  const auto duration = job.ignore_container_duration ? std::nullopt : in.duration_seconds();
  const std::uint64_t estimated_frames = duration ? sat_cast<std::uint64_t>(*duration * rate) : 0;
  if (estimated_frames > 0) {
    const std::uint64_t data_bytes =
        estimated_frames > UINT64_MAX / 8 ? UINT64_MAX : estimated_frames * 8;
    const std::uint64_t needed =
        data_bytes > UINT64_MAX - kImportSpareBytes ? UINT64_MAX : data_bytes + kImportSpareBytes;
    const auto free = job.free_space ? job.free_space(target.parent_path()) : std::nullopt;
    if (free && *free < needed) {
      return std::unexpected(
          Failed{ImportFailure::NoSpace, fmt::format("{} bytes free, {} needed", *free, needed)});
    }
  }

  auto writer = create_caf_writer(target, rate);
  if (!writer) return std::unexpected(write_failed(writer.error()));
  // From here on every failure removes the partial master.
  auto discard = [&](Failed f) -> Step<Decoded> {
    { CafWriter dropped = std::move(*writer); }
    std::error_code ignored;
    fs::remove(target, ignored);
    return std::unexpected(std::move(f));
  };

  StereoBlock block(*writer, rate);
  FrameReader reader(in, block);
  if (auto r = decode_all(in, reader); !r) return discard(r.error());
  if (auto r = block.flush(); !r) return discard(write_failed(r.error()));
  auto frames = finish_caf_writer(std::move(*writer));
  if (!frames) return discard(write_failed(frames.error()));
  if (*frames == 0) return discard(unreadable("no audio frames"));
  return Decoded{*frames, static_cast<double>(rate), block.sound_span(),
                 std::move(block).finish_peaks()};
}

}  // namespace

std::string_view import_failure_name(ImportFailure kind) {
  return kind == ImportFailure::NoSpace ? "NoSpace" : "Unreadable";
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& folder) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

ImportResult import_audio_file(const ImportJob& job) {
  ImportResult result;
  result.labels = read_import_labels(job.path);
  result.source = job.path;
  result.clip_id = job.clip_id;
  auto failed = [&](Failed f) {
    result.failure = f.kind;
    result.detail = std::move(f.detail);
    return std::move(result);
  };
  if (!is_bare_file_name(job.clip_id)) return failed(unreadable("the clip id is not a file name"));
  const fs::path folder = importing_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(unreadable(fmt::format("{}: {}", folder.string(), ec.message())));
  const fs::path target = folder / fmt::format("{}.caf", job.clip_id);

  auto decoded = decode_to_master(job, target);
  if (!decoded) return failed(std::move(decoded.error()));
  result.master = target;
  result.frames = decoded->frames;
  result.rate = decoded->rate;
  result.sound_span = decoded->sound_span;
  result.peaks = std::move(decoded->peaks);
  for (float v : result.peaks) result.peak = std::max(result.peak, v);
  return result;
}

void decode_import(ImportJob job) {
  ImportResult result = import_audio_file(job);
  if (job.deliver) job.deliver(std::move(result));
}

}  // namespace zib
