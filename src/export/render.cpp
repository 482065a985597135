/*
 * Carries one export from opening the master to delivering a result. `export_audio` checks the
 * master's rate, cuts out the range, wraps it in an `ExportSource` and hands that to the writer
 * for the format. `run_export_job` surrounds it with the cleanup and reporting, so errors and
 * cancels leave by the same path as a finished file. Progress and cancel are atomics owned by
 * whoever started the job and must outlive it.
 */
#include "export/render.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/numeric.h"
#include "caf/caf.h"
#include "export/export_source.h"
#include "export/file_names.h"
#include "export/gain.h"
#include "export/m4a_encoder.h"
#include "export/mp3_encoder.h"
#include "export/pcm_writer.h"

namespace zib {
namespace {

constexpr double kStandardRate = 48'000.0;
constexpr double kMaxStudioRate = 96'000.0;

std::uint64_t to_frames(double value) {
  return sat_cast<std::uint64_t>(value);
}

}  // namespace

OutputQuality output_quality(ExportFormat format, bool studio, double master_rate) {
  const bool pcm = format == ExportFormat::Wav || format == ExportFormat::Aiff;
  // Studio quality keeps the master's rate up to the cap: 44,100 stays 44,100 and 192,000 becomes
  // 96,000. MP3 and M4A ignore the studio flag.
  if (pcm && studio) return {std::min(master_rate, kMaxStudioRate), 24};
  return {kStandardRate, 16};
}

FrameRange export_frame_range(const Recording& rec, std::uint64_t sample_count, double rate) {
  // The crop is cut to whole frames before doubling, so the range cannot begin on a right-channel
  // sample. Cropping 1.5 seconds at 48,000 skips 72,000 frames.
  const std::uint64_t skip = std::min(2 * to_frames(rec.crop_start * rate), sample_count);
  const std::uint64_t frames = (sample_count - skip) / 2;
  const std::uint64_t start =
      std::min(to_frames(std::round(rec.duration * rec.in_f * rate)), frames);
  // Raising the end to at least the start makes a reversed range empty instead of letting a later
  // unsigned subtraction wrap. For 10 seconds trimmed to 0.25..0.75 at 48,000, the range is frames
  // 120,000 to 360,000, to which the skipped crop is added.
  const std::uint64_t end =
      std::min(std::max(to_frames(std::round(rec.duration * rec.out_f * rate)), start), frames);
  return {skip / 2 + start, skip / 2 + end};
}

Result<std::filesystem::path> export_audio(const ExportRequest& request,
                                           const MasterSamples& master) {
  const Recording& rec = request.clip;
  const double rate = master.sample_rate;
  // A damaged header can carry any rate; one far outside audio rates would make
  // the output frame count meaningless (or endless), so it is refused here.
  if (!usable_master_rate(rate)) {
    return fail(Error::invalid("the clip's audio has an unusable sample rate"));
  }
  const FrameRange range = export_frame_range(rec, master.samples.size(), rate);
  const OutputQuality quality = output_quality(request.format, request.studio, rate);
  // The span counts samples, hence the doubling of frame positions.
  ExportSource source = make_export_source(
      master.samples.subspan(2 * range.start, 2 * (range.end - range.start)), rate, quality.rate,
      playback_gain(rec, request.normalize), request.progress, request.cancel);

  std::error_code ec;
  std::filesystem::create_directories(request.folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  const std::filesystem::path path =
      request.folder /
      (export_file_stem(rec) + "." + std::string(export_extension(request.format)));

  Result<void> written;
  switch (request.format) {
    case ExportFormat::Wav:
    case ExportFormat::Aiff:
      written = write_pcm_file(
          path, rec, source,
          {request.format == ExportFormat::Aiff ? PcmContainer::Aiff : PcmContainer::Wav,
           quality.rate, quality.bits});
      break;
    case ExportFormat::Mp3:
      written = encode_mp3(path, rec, source);
      break;
    case ExportFormat::M4a:
      written = encode_m4a(path, rec, source);
      break;
  }
  if (!written) return fail(written.error());
  return path;
}

void run_export_job(ExportJob job) {
  const ExportRequest& request = job.request;
  auto cancelled = [&] { return request.cancel && request.cancel->load(); };
  Result<std::filesystem::path> outcome = [&]() -> Result<std::filesystem::path> {
    // `master` lives until the lambda returns, so its `owner` keeps the samples mapped for the
    // whole render and releases them before the cleanup below.
    auto master = job.open_master(request.clip);
    if (!master) return fail(master.error());
    return export_audio(request, *master);
  }();
  // A cancel seen here discards the render even if it had already succeeded. The whole folder
  // goes, so it must not be shared with another render.
  if (cancelled() || !outcome) {
    std::error_code ignored;
    std::filesystem::remove_all(request.folder, ignored);
  }
  ExportResult result;
  if (cancelled()) {
    result.value = std::string("stopped");
  } else if (outcome) {
    if (request.progress) request.progress->store(kProgressDone);
    result.value = std::move(*outcome);
  } else {
    result.value = std::move(outcome.error().text);
  }
  // Lowered first so that code run by `deliver` no longer counts this render as in flight.
  if (job.renders_in_flight) job.renders_in_flight->fetch_sub(1);
  if (job.deliver) job.deliver(std::move(result));
}

}  // namespace zib
