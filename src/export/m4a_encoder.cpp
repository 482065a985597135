/*
 * Encodes an export source to AAC in an MP4 container. encode_m4a handles the files: it clears a
 * leftover temporary, has encode fill a new one, renames it to the final path and then adds the
 * tempo, whose failure doesn't fail the export. encode regroups the source's blocks into
 * encoder-sized frames, and Encoding takes each through the encoder and the muxer. An Encoding
 * must be opened first, then fed in stream order, then finished once.
 */
#include "export/m4a_encoder.h"

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <system_error>
#include <vector>

#include "export/file_names.h"
#include "export/pcm.h"
#include "log/log.h"
#include "media/ffmpeg_util.h"
#include "media/mp4_tempo.h"
#include "platform/files.h"

namespace zib {
namespace {

constexpr int kRate = 48'000;
constexpr std::int64_t kBitRate = 192'000;
constexpr std::size_t kBlockFrames = 8'192;

Error stopped(std::string_view step, int code) {
  return Error::other(
      fmt::format("the M4A encoder stopped ({}: {})", step, ffmpeg_error_text(code)));
}

// Everything FFmpeg hands out for one encoding, released in any case.
struct Encoding {
  AVFormatContext* muxer = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVStream* stream = nullptr;
  // Doubles as the next timestamp, because the codec's time base is one sample frame: after one
  // frame of 1024 samples the next starts at 1024.
  std::int64_t frames_sent = 0;

  // FFmpeg's free functions accept null pointers, so this also cleans up after an open() that
  // failed halfway. The output handle is closed separately because freeing the muxer doesn't close
  // it; after finish() it is already null.
  ~Encoding() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (muxer) {
      if (muxer->pb) avio_closep(&muxer->pb);
      avformat_free_context(muxer);
    }
  }

  Result<void> open(const std::filesystem::path& temp) {
    // The container is named outright, so it doesn't depend on the temporary file's extension.
    int rc = avformat_alloc_output_context2(&muxer, nullptr, "ipod", temp.c_str());
    if (rc < 0 || !muxer) return fail(stopped("container", rc));
    rc = avio_open(&muxer->pb, temp.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return fail(stopped("writer", rc));

    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return fail(stopped("type", AVERROR_ENCODER_NOT_FOUND));
    codec = avcodec_alloc_context3(aac);
    if (!codec) return fail(stopped("type", AVERROR(ENOMEM)));
    codec->sample_rate = kRate;
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->bit_rate = kBitRate;
    codec->profile = FF_PROFILE_AAC_LOW;
    codec->time_base = AVRational{1, kRate};
    av_channel_layout_uninit(&codec->ch_layout);
    av_channel_layout_default(&codec->ch_layout, 2);
    // MP4-type containers keep the codec's configuration in the file header instead of in the
    // packets. The flag only works when set before the codec is opened.
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    rc = avcodec_open2(codec, aac, nullptr);
    if (rc < 0) return fail(stopped("input", rc));

    stream = avformat_new_stream(muxer, nullptr);
    if (!stream) return fail(stopped("stream", AVERROR(ENOMEM)));
    stream->time_base = codec->time_base;
    // Must follow avcodec_open2, which produces the configuration data that the header then
    // stores.
    rc = avcodec_parameters_from_context(stream->codecpar, codec);
    if (rc < 0) return fail(stopped("stream", rc));
    rc = avformat_write_header(muxer, nullptr);
    if (rc < 0) return fail(stopped("begin", rc));

    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!frame || !packet) return fail(stopped("buffer", AVERROR(ENOMEM)));
    return {};
  }

  // Hands one frame (or null to drain) to the encoder and muxes what comes out.
  Result<void> send(const AVFrame* input) {
    int rc = avcodec_send_frame(codec, input);
    if (rc < 0) return fail(stopped("write", rc));
    while ((rc = avcodec_receive_packet(codec, packet)) >= 0) {
      // Writing the header may have changed the stream's time base, so timestamps are converted
      // from the codec's units for each packet.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The muxer takes over the packet's reference and leaves it blank, ready for the next
      // receive.
      rc = av_interleaved_write_frame(muxer, packet);
      if (rc < 0) return fail(stopped("write", rc));
    }
    // EAGAIN means the encoder wants more input and EOF that it is drained; both are the normal
    // ends of the loop.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return fail(stopped("write", rc));
    return {};
  }

  // Sends `count` interleaved frames from `pcm`, as 16-bit PCM seen as floats.
  Result<void> send_pcm(const float* pcm, int count) {
    // The encoder may still hold the previous buffer, so each call drops its reference and gets a
    // new buffer instead of overwriting the old one.
    av_frame_unref(frame);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kRate;
    frame->nb_samples = count;
    if (int rc = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout); rc < 0) {
      return fail(stopped("buffer", rc));
    }
    if (int rc = av_frame_get_buffer(frame, 0); rc < 0) return fail(stopped("buffer", rc));
    auto* left = reinterpret_cast<float*>(frame->data[0]);
    auto* right = reinterpret_cast<float*>(frame->data[1]);
    for (int i = 0; i < count; ++i) {
      // Dividing by 32768 maps the 16-bit range to -1 up to just below 1; a value of 16384 becomes
      // 0.5.
      left[i] = pcm16_sample(pcm[2 * i]) / 32768.0f;
      right[i] = pcm16_sample(pcm[2 * i + 1]) / 32768.0f;
    }
    frame->pts = frames_sent;
    frames_sent += count;
    return send(frame);
  }

  // Draining comes before the trailer because the encoder holds back its last packets. The file is
  // closed here and not left to the destructor, so that a failed close is reported.
  Result<void> finish() {
    if (auto r = send(nullptr); !r) return r;
    if (int rc = av_write_trailer(muxer); rc < 0) return fail(stopped("finish", rc));
    if (int rc = avio_closep(&muxer->pb); rc < 0) return fail(stopped("finish", rc));
    return {};
  }
};

Result<void> encode(const std::filesystem::path& temp, ExportSource& source) {
  Encoding enc;
  if (auto r = enc.open(temp); !r) return r;
  // The codec sets its frame size when it is opened, so this can't be read earlier.
  const auto frame_size = static_cast<std::size_t>(enc.codec->frame_size);
  // Encoder frames never straddle blocks except through this carry-over.
  std::vector<float> pending;
  std::vector<float> block(2 * kBlockFrames);
  while (const std::size_t frames = next_export_block(source, block)) {
    pending.insert(pending.end(), block.begin(), block.begin() + 2 * frames);
    std::size_t used = 0;
    // Counts are in floats, two per frame. With a frame size of 1024, a block of 5000 frames gives
    // four sends and leaves 904 frames pending.
    while (pending.size() - used >= 2 * frame_size) {
      if (auto r = enc.send_pcm(pending.data() + used, static_cast<int>(frame_size)); !r) return r;
      used += 2 * frame_size;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  // The final frame may be shorter than the encoder's frame size; no other frame may.
  if (!pending.empty()) {
    if (auto r = enc.send_pcm(pending.data(), static_cast<int>(pending.size() / 2)); !r) return r;
  }
  return enc.finish();
}

}  // namespace

void add_m4a_tempo(const std::filesystem::path& path, std::uint16_t tempo) {
  auto file = platform::read_file(path);
  if (!file) return;
  auto rewritten = with_m4a_tempo(*file, tempo);
  if (!rewritten) {
    log_line("[export] the M4A's tempo couldn't be added (its layout wasn't followed)");
    return;
  }
  // Through "<stem>.tempo.m4a": a failed rewrite leaves the file as encoded,
  // only without the item.
  (void)platform::write_replace(path, *rewritten, "tempo.m4a");
}

Result<void> encode_m4a(const std::filesystem::path& final_path, const Recording& rec,
                        ExportSource& source) {
  quiet_ffmpeg_log();
  const auto temp = temporary_path(final_path, "partial.m4a");
  std::error_code ec;
  std::filesystem::remove(temp, ec);
  // By the time encode returns, its Encoding is destroyed and the file closed, so the temporary
  // can be removed or renamed.
  if (auto r = encode(temp, source); !r) {
    std::filesystem::remove(temp, ec);
    return r;
  }
  std::filesystem::rename(temp, final_path, ec);
  if (ec) {
    // A second error code keeps the clean-up from overwriting the rename's error, which is the one
    // returned.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(Error::from_errno(ec.value()));
  }
  // The range is checked before the cast, since 65536 would wrap to 0 in 16 bits.
  if (rec.bpm && *rec.bpm >= 1 && *rec.bpm <= 65'535) {
    add_m4a_tempo(final_path, static_cast<std::uint16_t>(*rec.bpm));
  }
  return {};
}

}  // namespace zib
