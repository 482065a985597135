/*
 * Runs whole imports on small audio files and checks the CAF master, the figures reported with it
 * and what a failure leaves on disk. Sources are written byte by byte or made with FFmpeg inside a
 * temporary environment. Most tests go through the fixture's import(), which fills in a job, runs
 * it and hands back the delivered result. The master is then read again and compared with the
 * source samples or with FFmpeg's own frame count. Failed imports are checked for an empty
 * importing folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "caf/caf.h"
#include "caf/peaks.h"
#include "media/import_decode.h"
#include "media_fixtures.h"
#include "model/clip_id.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

class ImportDecode : public ::testing::Test {
 protected:
  fs::path dir() const { return env_.root(); }

  // Runs one job to its end. The callback writes to locals of this function, so the result has to
  // be delivered before decode_import returns, and exactly once.
  ImportResult import(const fs::path& file, FreeSpaceQuery free_space = volume_free_bytes,
                      bool ignore_duration = false) {
    int delivered = 0;
    ImportResult out;
    ImportJob job;
    job.path = file;
    // A fresh id for each import keeps the masters of one test from colliding, as the master's
    // file name is built from it.
    job.clip_id = new_clip_id();
    job.free_space = std::move(free_space);
    job.ignore_container_duration = ignore_duration;
    job.deliver = [&](ImportResult r) {
      ++delivered;
      out = std::move(r);
    };
    decode_import(std::move(job));
    EXPECT_EQ(delivered, 1);
    return out;
  }

  // The import must have failed and left nothing behind.
  void expect_failed(const ImportResult& r, ImportFailure kind) {
    // Call this before any import succeeds in the same test: a finished master stays in the
    // importing folder and would fail the last check.
    EXPECT_FALSE(r.master.has_value());
    EXPECT_EQ(r.failure, kind) << r.detail;
    EXPECT_FALSE(r.detail.empty());
    EXPECT_TRUE(importing_files().empty());
  }

  static std::vector<fs::path> importing_files() {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(importing_dir(), ec)) files.push_back(entry);
    return files;
  }

  static DecodedAudio master_audio(const ImportResult& r) {
    // Without a master the empty path cannot be read. The test is then marked as failed, and the
    // caller gets empty audio to compare instead of a crash.
    auto audio = read_caf_file(r.master.value_or(""));
    EXPECT_TRUE(audio.has_value());
    return audio.value_or(DecodedAudio{});
  }

  // Samples are interleaved and 16 bits wide; an empty list gives a header with no frames.
  fs::path wav(const std::string& name, int rate, int channels,
               const std::vector<std::int16_t>& samples) {
    const fs::path p = dir() / name;
    test::write_bytes(p, test::wav_bytes(rate, channels, samples));
    return p;
  }

 private:
  test::TempEnv env_;
};

// One source format: the file extension, the FFmpeg output options that make it, and the sample
// rate the master should have.
struct FormatCase {
  const char* ext;
  std::vector<std::string> options;
  int rate = 44'100;
  bool exact = false;  // a PCM or lossless format: every frame of the tone comes back
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one from ImportDecode.
class ImportFormat : public ImportDecode, public ::testing::WithParamInterface<FormatCase> {};

// The source is one second of tone, so the expected number of frames is close to the sample rate
// itself.
TEST_P(ImportFormat, DecodesToAStereoMaster) {
  const FormatCase& c = GetParam();
  const fs::path file = dir() / (std::string("tone.") + c.ext);
  ASSERT_TRUE(test::ffmpeg_tone(file, c.options));
  const ImportResult r = import(file);
  ASSERT_TRUE(r.master.has_value()) << r.detail;
  EXPECT_EQ(r.master->parent_path(), importing_dir());
  EXPECT_EQ(r.rate, c.rate);
  // The same frames FFmpeg's own command line decodes, and for lossless
  // formats exactly the tone's.
  EXPECT_EQ(r.frames, test::ffmpeg_frames(file, 2));
  // Exactness concerns the number of frames, not the sample values, so formats that alter the
  // samples, such as mu-law and MP3, can carry the flag too.
  if (c.exact) {
    EXPECT_EQ(r.frames, 44'100u);
  }
  // Lossy codecs work in whole blocks and can add delay or padding. 2,100 frames allow about 48 ms
  // of that at 44.1 kHz.
  EXPECT_NEAR(static_cast<double>(r.frames), c.rate, 2'100.0);
  // The master says so itself, to our reader and to FFmpeg's.
  const DecodedAudio audio = master_audio(r);
  // The master is interleaved stereo, so it holds two samples for each frame.
  EXPECT_EQ(audio.samples.size(), 2 * r.frames);
  EXPECT_EQ(audio.sample_rate, c.rate);
  EXPECT_EQ(test::ffmpeg_frames(*r.master, 2), r.frames);
  // FFmpeg's sine source has amplitude 1/8, spread to two channels at -3 dB.
  EXPECT_NEAR(r.peak, 0.125 * std::numbers::sqrt2 / 2, 0.01);
  // The peaks streamed in blocks are those of the whole master.
  EXPECT_EQ(r.peaks, compute_peaks(audio.samples, audio.sample_rate));
}

// An option -f names the container outright instead of leaving FFmpeg to derive it from the
// extension. The extension is also the test's name suffix, so it must be unique in this list and
// made of letters and digits. Opus is expected at 48 kHz because that is the rate its decoder
// works at.
INSTANTIATE_TEST_SUITE_P(
    EveryDroppedExtension, ImportFormat,
    ::testing::Values(FormatCase{"wav", {"-c:a", "pcm_s16le"}, 44'100, true},
                      FormatCase{"wave", {"-f", "wav", "-c:a", "pcm_s24le"}, 44'100, true},
                      FormatCase{"au", {"-c:a", "pcm_s16be"}, 44'100, true},
                      FormatCase{"snd", {"-f", "au", "-c:a", "pcm_mulaw"}, 44'100, true},
                      FormatCase{"aif", {"-f", "aiff", "-c:a", "pcm_s16be"}, 44'100, true},
                      FormatCase{"aiff", {"-c:a", "pcm_s24be"}, 44'100, true},
                      FormatCase{"aifc", {"-f", "aiff", "-c:a", "pcm_f32be"}, 44'100, true},
                      FormatCase{"mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 44'100, true},
                      FormatCase{"mp2", {"-c:a", "mp2"}}, FormatCase{"m4a", {"-c:a", "aac"}},
                      FormatCase{"m4b", {"-f", "ipod", "-c:a", "aac"}},
                      FormatCase{"aac", {"-f", "adts", "-c:a", "aac"}},
                      FormatCase{"caf", {"-c:a", "pcm_s16le"}, 44'100, true},
                      FormatCase{"flac", {"-c:a", "flac"}, 44'100, true},
                      FormatCase{"ogg", {"-c:a", "libvorbis"}},
                      FormatCase{"oga", {"-f", "oga", "-c:a", "flac"}, 44'100, true},
                      FormatCase{"opus", {"-c:a", "libopus"}, 48'000},
                      FormatCase{"wma", {"-f", "asf", "-c:a", "wmav2"}},
                      FormatCase{"ac3", {"-c:a", "ac3"}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.ext); });

TEST_F(ImportDecode, DamagedFilesKeepWhatDecodes) {
  // Cut in half, and with garbage over a stretch of its middle: FFmpeg's own
  // tools decode what they can of such files, and so does an import.
  const fs::path mp3 = dir() / "tone.mp3";
  ASSERT_TRUE(test::ffmpeg_tone(mp3, {"-c:a", "libmp3lame"}, 4.0));
  std::string bytes = platform::read_file(mp3).value();
  // A fixed seed gives the same damage on each run.
  std::mt19937 noise(11);
  // The garbage starts at a quarter of the full length. After the cut below, that is the middle of
  // what remains.
  for (std::size_t i = bytes.size() / 4; i < bytes.size() / 4 + 2'000; ++i) {
    bytes[i] = static_cast<char>(noise());
  }
  bytes.resize(bytes.size() / 2);
  test::write_bytes(dir() / "damaged.mp3", bytes);
  const ImportResult r = import(dir() / "damaged.mp3");
  ASSERT_TRUE(r.master.has_value()) << r.detail;
  // Half of a four-second file is two seconds, or 88,200 frames. The tolerance of 8,820 frames
  // covers what is lost in the damaged stretch and at the cut.
  EXPECT_NEAR(static_cast<double>(r.frames), 2 * 44'100, 0.2 * 44'100);
  EXPECT_EQ(master_audio(r).samples.size(), 2 * r.frames);
}

TEST_F(ImportDecode, AmrNarrowband) {
  // No AMR encoder ships with Debian's FFmpeg: 50 frames of 12.2 kbit/s mode
  // (frame type 7, quality bit set) with arbitrary bits decode to 160 frames each.
  std::string amr = "#!AMR\n";
  std::mt19937 bits(7);
  // Each frame is one header byte and 31 bytes of speech bits. Fifty frames of 160 samples make
  // 8,000, one second at 8 kHz.
  for (int f = 0; f < 50; ++f) {
    amr.push_back('\x3C');
    for (int i = 0; i < 31; ++i) amr.push_back(static_cast<char>(bits()));
  }
  test::write_bytes(dir() / "voice.amr", amr);
  const ImportResult r = import(dir() / "voice.amr");
  ASSERT_TRUE(r.master.has_value()) << r.detail;
  EXPECT_EQ(r.rate, 8'000);
  EXPECT_EQ(r.frames, 8'000u);
}

TEST_F(ImportDecode, MonoIsDoubledAndSixChannelsKeepTheFirstTwo) {
  const auto mono = test::tone_samples(44'100, 1, 44'100);
  const ImportResult one = import(wav("mono.wav", 44'100, 1, mono));
  ASSERT_TRUE(one.master.has_value()) << one.detail;
  EXPECT_EQ(one.frames, 44'100u);
  // Peaks come at 200 per second, so one second gives 200.
  EXPECT_EQ(one.peaks.size(), 200u);
  const DecodedAudio a = master_audio(one);
  // Asserted before the loop because the loop indexes the samples without further checks.
  ASSERT_EQ(a.samples.size(), 2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // Exact comparison works here: a 16-bit value divided by a power of two has an exact float
    // form. ASSERT stops at the first wrong sample instead of reporting tens of thousands.
    ASSERT_EQ(a.samples[2 * i], mono[i] / 32768.0f) << i;
    ASSERT_EQ(a.samples[2 * i + 1], mono[i] / 32768.0f) << i;
  }

  const auto six = test::tone_samples(48'000, 6, 20'000);
  const ImportResult many = import(wav("six.wav", 48'000, 6, six));
  ASSERT_TRUE(many.master.has_value()) << many.detail;
  const DecodedAudio b = master_audio(many);
  ASSERT_EQ(b.samples.size(), 2u * 20'000);
  for (std::size_t i = 0; i < 20'000; ++i) {
    // The source has six samples per frame, so frame i starts at 6 * i. Channels three to six are
    // dropped and not mixed in; mixing would change these values.
    ASSERT_EQ(b.samples[2 * i], six[6 * i] / 32768.0f) << i;
    ASSERT_EQ(b.samples[2 * i + 1], six[6 * i + 1] / 32768.0f) << i;
  }
}

TEST_F(ImportDecode, PeaksPerSecond) {
  // 1.003 s gives one more, partial bucket.
  const ImportResult longer =
      import(wav("a.wav", 44'100, 2, test::tone_samples(44'100, 2, 44'233)));
  // 44,233 frames last 1.003 s, which is 200.6 buckets, rounded up.
  EXPECT_EQ(longer.peaks.size(), 201u);
  // Below 200 Hz each frame is a bucket of its own.
  std::vector<std::int16_t> slow(50);
  // A rising ramp gives each frame a different value, so a merged or shifted bucket would show.
  // The last value, 49 * 600 = 29,400, still fits 16 bits.
  for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<std::int16_t>(i * 600);
  const ImportResult r = import(wav("slow.wav", 100, 1, slow));
  ASSERT_TRUE(r.master.has_value()) << r.detail;
  ASSERT_EQ(r.peaks.size(), 50u);
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(r.peaks[i], slow[i] / 32768.0f);
  // The ramp never falls, so its last sample is also the peak of the whole file.
  EXPECT_EQ(r.peak, slow.back() / 32768.0f);
}

TEST_F(ImportDecode, SoundSpan) {
  const ImportResult silent =
      import(wav("silent.wav", 44'100, 2, std::vector<std::int16_t>(88'200)));
  ASSERT_TRUE(silent.master.has_value()) << silent.detail;
  // Digital silence has an empty span at the start, not one that covers the file.
  EXPECT_EQ(silent.sound_span, (SoundSpan{0, 0}));
  EXPECT_EQ(silent.peak, 0.0f);

  // 10 s with noise in the first 20 ms only.
  std::vector<std::int16_t> s(441'000 * 2);
  std::mt19937 noise(3);
  // 882 frames are 20 ms at 44.1 kHz, with two samples each. The values lie between -10,000 and
  // 9,999, and the rest of the buffer stays zero.
  for (std::size_t i = 0; i < 882 * 2; ++i)
    s[i] = static_cast<std::int16_t>(noise() % 20'000) - 10'000;
  const ImportResult first = import(wav("burst.wav", 44'100, 2, s));
  EXPECT_NEAR(first.sound_span.start, 0.0, 1e-9);
  // The span goes on for 0.9 s after the 20 ms of noise, far short of the ten seconds of the file.
  EXPECT_NEAR(first.sound_span.end, 0.92, 1e-9);
}

TEST_F(ImportDecode, UnreadableFilesLeaveNothing) {
  test::write_bytes(dir() / "Loop 120bpm.wav", "This is a text file, not audio.\n");
  const ImportResult text = import(dir() / "Loop 120bpm.wav");
  expect_failed(text, ImportFailure::Unreadable);
  // A failed import still reports the tempo found in the file name, and its source path.
  EXPECT_EQ(text.labels.bpm, 120);  // the labels are read anyway
  EXPECT_EQ(text.source, dir() / "Loop 120bpm.wav");

  // No bytes at all and no file at all end in the same failure kind as text that is not audio.
  test::write_bytes(dir() / "empty.mp3", "");
  expect_failed(import(dir() / "empty.mp3"), ImportFailure::Unreadable);
  expect_failed(import(dir() / "missing.wav"), ImportFailure::Unreadable);

  // A header without a single frame.
  expect_failed(import(wav("noframes.wav", 44'100, 2, {})), ImportFailure::Unreadable);

  // A playlist named .mp3 must not make the demuxer open what it lists: the
  // listed file is perfectly good audio, so only the whitelist stops it.
  const fs::path listed = wav("listed.wav", 44'100, 2, test::tone_samples(44'100, 2, 4'410));
  test::write_bytes(dir() / "list.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                                            listed.string() + "\n#EXT-X-ENDLIST\n");
  expect_failed(import(dir() / "list.mp3"), ImportFailure::Unreadable);
  // The same check for a concat script, which names its input in a different syntax.
  test::write_bytes(dir() / "concat.wav", "ffconcat version 1.0\nfile '" + listed.string() + "'\n");
  expect_failed(import(dir() / "concat.wav"), ImportFailure::Unreadable);
  // Video containers are not on the list either, even holding audio.
  const fs::path mkv = dir() / "tone.mka";
  ASSERT_TRUE(test::ffmpeg_tone(mkv, {"-c:a", "flac"}));
  expect_failed(import(mkv), ImportFailure::Unreadable);
}

// Calls import_audio_file directly, which returns its result, so the job needs no callback and can
// be used again with another id.
TEST_F(ImportDecode, ExistingMasterIsNeverReplaced) {
  const fs::path file = wav("t.wav", 8'000, 1, test::tone_samples(8'000, 1, 800));
  ImportJob job;
  job.path = file;
  job.clip_id = new_clip_id();
  fs::create_directories(importing_dir());
  const fs::path taken = importing_dir() / (job.clip_id + ".caf");
  // The master's name is known from the id, so the place can be taken beforehand.
  test::write_bytes(taken, "someone else's");
  const ImportResult r = import_audio_file(job);
  EXPECT_FALSE(r.master.has_value());
  EXPECT_EQ(r.failure, ImportFailure::Unreadable);
  // The 14 bytes written above are still there: the failed import neither overwrote nor removed a
  // file it had not created.
  EXPECT_EQ(fs::file_size(taken), 14u);

  // Joined to the folder as it stands, this id would place the master one level above the
  // importing folder, so it has to be refused.
  job.clip_id = "../escape";
  EXPECT_FALSE(import_audio_file(job).master.has_value());
  EXPECT_FALSE(fs::exists(importing_dir().parent_path() / "escape.caf"));
}

TEST_F(ImportDecode, FreeSpaceCheck) {
  // One minute at 44.1 kHz needs 21,168,000 bytes of samples plus 100 MB.
  const fs::path minute = dir() / "minute.flac";
  ASSERT_TRUE(test::ffmpeg_tone(minute, {"-c:a", "flac"}, 60.0));
  std::vector<fs::path> asked;
  // The query records the folder it is asked about. The list is captured by reference, so copies
  // of the lambda add to the same one.
  auto fifty_mb = [&](const fs::path& folder) -> std::optional<std::uint64_t> {
    asked.push_back(folder);
    return 50'000'000;
  };
  // 50 MB is below the spare amount alone. This failure is checked before the successful imports,
  // whose masters stay in the folder.
  expect_failed(import(minute, fifty_mb), ImportFailure::NoSpace);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], importing_dir());

  auto just_enough = [](const fs::path&) -> std::optional<std::uint64_t> {
    // Eight bytes per frame are two channels of 32-bit floats: 60 * 44,100 * 8 = 21,168,000. The
    // last 10,000 bytes leave a little room above the bare minimum.
    return 60 * 44'100 * 8 + kImportSpareBytes + 10'000;
  };
  EXPECT_TRUE(import(minute, just_enough).master.has_value());
  // A volume that cannot report its free space does not stop the import.
  auto unknown = [](const fs::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  EXPECT_TRUE(import(minute, unknown).master.has_value());

  // Without a duration from the container there is nothing to check against.
  asked.clear();
  // The query would again report too little space, so success shows that the check was skipped.
  // The frame count shows that the whole minute was still decoded.
  const ImportResult r = import(minute, fifty_mb, true);
  EXPECT_TRUE(r.master.has_value()) << r.detail;
  EXPECT_EQ(r.frames, 60u * 44'100);
  EXPECT_TRUE(asked.empty());
}

TEST(ImportFailureName, Texts) {
  EXPECT_EQ(import_failure_name(ImportFailure::Unreadable), "Unreadable");
  EXPECT_EQ(import_failure_name(ImportFailure::NoSpace), "NoSpace");
}

}  // namespace
}  // namespace zib
