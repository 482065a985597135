/*
 * Runs whole WAV and AIFF exports and compares what independent tools decode with a stream
 * computed by the test helpers, then checks headers and sample conversion on their own. Fixture
 * tests build a master, render a range of it into a folder that the export creates, and inspect
 * the file, the reported progress and what is left on disk. Failure cases, such as a cancel, a
 * full disk, a missing master or an impossible rate, must leave no output folder behind. The
 * PcmWriter tests call the layout and quantising functions directly, without a disk.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>

#include <regex>

#include "caf/caf.h"
#include "export/pcm.h"
#include "export/pcm_writer.h"
#include "export_test_util.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using test::probe;
using test::run_tool;

// An unreadable file reads as empty, so the size checks on it fail rather than crash.
std::string bytes_of(const std::filesystem::path& p) {
  return platform::read_file(p).value_or("");
}

// Uses the exporter's own sample rule, so comparisons made with it test fading, resampling and the
// container. Rounding itself is pinned down with literal numbers in the PcmWriter tests.
std::vector<std::int32_t> quantised(const std::vector<float>& in, int bits) {
  std::vector<std::int32_t> out;
  for (float x : in) out.push_back(bits == 24 ? pcm24_sample(x) : pcm16_sample(x));
  return out;
}

// Largest difference between two sample lists of the same length.
std::int64_t max_difference(const std::vector<std::int32_t>& a,
                            const std::vector<std::int32_t>& b) {
  std::int64_t worst = 0;
  // Compares the common part of the lists, so the length has to be checked separately, through
  // decoded.size() or the probed duration_ts.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    // Widened to 64 bits before subtracting, so that samples of opposite sign can't overflow.
    worst = std::max<std::int64_t>(worst, std::abs(std::int64_t{a[i]} - b[i]));
  }
  return worst;
}

class PcmExport : public ::testing::Test {
 protected:
  test::TempEnv env;
  // Must stay below env: members are initialised in the order they are declared, and this one uses
  // env.root(). The folder is only named here, not created.
  std::filesystem::path folder = env.root() / "render";
};

TEST_F(PcmExport, WavStandardCarriesTheAcidChunkAndTheClipSamples) {
  auto master = test::master_of(test::sine_master(48'000, 8.0), 48'000);
  Recording rec = test::test_clip(8.0, "Song");
  rec.bpm = 120;
  rec.key = "A minor";
  // A quarter to three quarters of 8 s is 4 s: 192,000 frames at 48 kHz, starting at master frame
  // 96,000.
  rec.in_f = 0.25;
  rec.out_f = 0.75;  // 4 s: 8 beats
  const auto run = test::render_clip(rec, ExportFormat::Wav, false, master, folder);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result.path(), folder / "Song - Amin 120 bpm.wav");
  EXPECT_EQ(run.progress, kProgressDone);
  EXPECT_EQ(run.in_flight, 0u);

  const std::string info = probe(run.result.path());
  EXPECT_NE(info.find("codec_name=pcm_s16le"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=48000"), std::string::npos);
  EXPECT_NE(info.find("channels=2"), std::string::npos);
  EXPECT_NE(info.find("duration_ts=192000"), std::string::npos);

  const std::string acid = run_tool({"sndfile-info", run.result.path().string()}).value_or("");
  // Root note 0x45 is 69, MIDI's A: 60 for C plus 9 semitones. The beats come from the trimmed 4
  // s, 4 × 120 / 60 = 8, not from the whole recording.
  for (const char* line : {R"(Root note\s*: 0x45)", R"(Beats\s*: 8\n)", R"(Meter\s*: 4/4)",
                           R"(Tempo\s*: 120\.000000)"}) {
    EXPECT_TRUE(std::regex_search(acid, std::regex(line))) << line << "\n" << acid;
  }

  const auto decoded = test::decode_pcm(run.result.path(), 16);
  const auto expected = quantised(test::expected_stream(rec, ExportFormat::Wav, false, master), 16);
  ASSERT_EQ(decoded.size(), 2u * 192'000);
  // One quantising step of difference is allowed against the computed stream; the single samples
  // below must match exactly.
  EXPECT_LE(max_difference(decoded, expected), 1);
  // Not resampled: after the fade the samples are the master's, quantised.
  EXPECT_EQ(decoded[2 * 1000], pcm16_sample(master.samples[2 * (96'000 + 1000)]));
  EXPECT_EQ(decoded[0], 0);  // the fade starts at zero
  // The partial name must be gone once the finished file has its final name.
  EXPECT_FALSE(std::filesystem::exists(folder / "Song - Amin 120 bpm.partial"));
}

TEST_F(PcmExport, StudioAiffAt96kFrom192kAnd24BitWav) {
  auto master = test::master_of(test::sine_master(192'000, 0.5), 192'000);
  Recording rec = test::test_clip(0.5, "Hi res");
  const auto aiff = test::render_clip(rec, ExportFormat::Aiff, true, master, folder);
  ASSERT_TRUE(aiff.result.ok()) << aiff.result.error();
  EXPECT_EQ(aiff.result.path().filename(), "Hi res.aif");
  const std::string bytes = bytes_of(aiff.result.path());
  // 54 bytes is the whole AIFF header: 12 for FORM, 26 for COMM and 16 for the start of SSND.
  ASSERT_GE(bytes.size(), 54u);
  // The rate sits at offset 28, after FORM (12), the COMM chunk header (8), channels (2), frame
  // count (4) and bit depth (2). It is an 80-bit float: exponent 0x400F means 2^16, and 0xBB80 /
  // 0x8000 × 65,536 = 96,000. The explicit length keeps the zero bytes in the string.
  EXPECT_EQ(bytes.substr(28, 10), std::string("\x40\x0F\xBB\x80\0\0\0\0\0\0", 10));
  const std::string info = probe(aiff.result.path());
  EXPECT_NE(info.find("codec_name=pcm_s24be"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=96000"), std::string::npos);
  // 0.5 s at 192 kHz is 96,000 frames, halved by resampling to 96 kHz.
  EXPECT_NE(info.find("duration_ts=48000"), std::string::npos);
  const auto expected = quantised(test::expected_stream(rec, ExportFormat::Aiff, true, master), 24);
  EXPECT_LE(max_difference(test::decode_pcm(aiff.result.path(), 24), expected), 1);

  auto cd = test::master_of(test::sine_master(44'100, 1.0), 44'100);
  Recording one = test::test_clip(1.0, "CD");
  // Studio quality keeps a 44.1 kHz master at its own rate, which is why samples can be compared
  // with the master by index.
  const auto wav = test::render_clip(one, ExportFormat::Wav, true, cd, env.root() / "r2");
  ASSERT_TRUE(wav.result.ok()) << wav.result.error();
  const auto decoded = test::decode_pcm(wav.result.path(), 24);
  ASSERT_EQ(decoded.size(), 2u * 44'100);
  // Samples are interleaved, so frame n starts at 2n. Frame 132 is the first one the fade leaves
  // alone and frame 131 the last one it still scales, which fixes the fade's length to the frame.
  EXPECT_EQ(decoded[2 * 132], pcm24_sample(cd.samples[2 * 132]));  // the fade is 132 frames
  EXPECT_NE(decoded[2 * 131], pcm24_sample(cd.samples[2 * 131]));
  // The + 1 picks the right channel, so swapped or duplicated channels in the middle of the clip
  // are covered as well.
  EXPECT_EQ(decoded[2 * 5000 + 1], pcm24_sample(cd.samples[2 * 5000 + 1]));
  EXPECT_NE(probe(wav.result.path()).find("sample_rate=44100"), std::string::npos);
}

TEST_F(PcmExport, StandardQualityResamplesTo48k) {
  auto master = test::master_of(test::sine_master(44'100, 1.0), 44'100);
  Recording rec = test::test_clip(1.0, "CD");
  const auto run = test::render_clip(rec, ExportFormat::Wav, false, master, folder);
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const std::string info = probe(run.result.path());
  EXPECT_NE(info.find("sample_rate=48000"), std::string::npos) << info;
  EXPECT_NE(info.find("duration_ts=48000"), std::string::npos);  // floor(44100 / 0.91875)
  const auto expected = quantised(test::expected_stream(rec, ExportFormat::Wav, false, master), 16);
  EXPECT_LE(max_difference(test::decode_pcm(run.result.path(), 16), expected), 1);
}

TEST_F(PcmExport, EmptyRangeGivesHeaderOnlyFiles) {
  auto master = test::master_of(test::sine_master(48'000, 1.0), 48'000);
  Recording rec = test::test_clip(1.0, "Empty");
  // Equal in and out points select zero frames. The export must still succeed and write a valid
  // file.
  rec.in_f = rec.out_f = 0.5;
  rec.bpm = 90;
  auto wav = test::render_clip(rec, ExportFormat::Wav, false, master, folder);
  ASSERT_TRUE(wav.result.ok()) << wav.result.error();
  // 44 bytes of header plus the 32-byte acid chunk, which is there because a tempo is set. Without
  // a tempo the chunk goes and 44 remain.
  EXPECT_EQ(bytes_of(wav.result.path()).size(), 76u);
  rec.bpm.reset();
  wav = test::render_clip(rec, ExportFormat::Wav, false, master, env.root() / "r2");
  EXPECT_EQ(bytes_of(wav.result.path()).size(), 44u);
  const auto aiff = test::render_clip(rec, ExportFormat::Aiff, false, master, env.root() / "r3");
  ASSERT_TRUE(aiff.result.ok()) << aiff.result.error();
  EXPECT_EQ(bytes_of(aiff.result.path()).size(), 54u);
  EXPECT_NE(probe(aiff.result.path()).find("duration_ts=0"), std::string::npos);
  // A second reader confirms that the header-only AIFF opens and reports no frames. The -W ignore
  // silences Python's deprecation warning for aifc.
  EXPECT_EQ(run_tool({"/usr/bin/python3", "-W", "ignore", "-c",
                      "import aifc,sys; print(aifc.open(sys.argv[1]).getnframes())",
                      aiff.result.path().string()}),
            "0\n");

  // A crop that starts past the master's end leaves nothing to export either.
  rec.in_f = 0.0;
  rec.out_f = 1.0;
  // The crop begins at 5 s in a master of 1 s, so even the full 0 to 1 range has no samples under
  // it.
  rec.crop_start = 5.0;
  const auto cropped = test::render_clip(rec, ExportFormat::Wav, false, master, env.root() / "r4");
  EXPECT_EQ(bytes_of(cropped.result.path()).size(), 44u);
}

TEST_F(PcmExport, StoredMasterFromTheRecordingsFolder) {
  auto samples = test::sine_master(44'100, 0.5);
  Recording rec = test::test_clip(0.5, "Stored");
  // A bare file name, looked up in recordings_dir(). The other tests hand the samples over in
  // memory; this one makes the job read them from disk.
  rec.master_file = "stored.caf";
  auto writer = create_caf_writer(recordings_dir() / rec.master_file, 44'100);
  ASSERT_TRUE(writer) << writer.error().text;
  ASSERT_TRUE(write_caf_frames(*writer, *samples));
  // The writer has to be finished before the job runs, since the job opens the same file.
  ASSERT_TRUE(finish_caf_writer(std::move(*writer)));

  std::atomic<bool> cancel{false};
  std::atomic<std::uint32_t> progress{0};
  ExportJob job;
  // The request holds pointers to progress and cancel, so both locals must outlive the job.
  job.request = {rec, ExportFormat::Wav, true, false, folder, &progress, &cancel};
  std::optional<ExportResult> result;
  job.deliver = [&](ExportResult r) { result = std::move(r); };
  run_export_job(job);
  // Read straight after the call, so the job must deliver before run_export_job returns.
  ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "no result");
  const auto expected = quantised(
      test::expected_stream(rec, ExportFormat::Wav, true, test::master_of(samples, 44'100)), 24);
  // Exact equality, with no step of tolerance: a 44.1 kHz master at studio quality isn't
  // resampled.
  EXPECT_EQ(test::decode_pcm(result->path(), 24), expected);

  rec.master_file = "gone.caf";
  // The request was filled before master_file changed, so the clip has to be set again.
  job.request.clip = rec;
  run_export_job(job);
  // The result still holds the first run's success until deliver replaces it, so a failure here
  // also proves that the second run delivered.
  ASSERT_TRUE(result && !result->ok());
  EXPECT_NE(result->error().find("gone.caf"), std::string::npos) << result->error();
  // The first run's output was in this same folder; the failed second run leaves none of it.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PcmExport, UnusableMasterRatesAreRefused) {
  auto samples = test::sine_master(48'000, 0.1);
  // Covers a positive rate too small to use, zero, infinity, and 5e9, which is beyond an unsigned
  // 32-bit integer (4,294,967,295). The refusal comes without leaving a folder.
  for (double rate : {1e-300, 0.0, std::numeric_limits<double>::infinity(), 5e9}) {
    const auto run = test::render_clip(test::test_clip(0.1), ExportFormat::Mp3, false,
                                       test::master_of(samples, rate), folder);
    ASSERT_FALSE(run.result.ok()) << rate;
    EXPECT_EQ(run.result.error(), "the clip's audio has an unusable sample rate");
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

TEST_F(PcmExport, CancelRemovesTheFolderAndSaysStopped) {
  auto master = test::master_of(test::sine_master(48'000, 1.0), 48'000);
  // The trailing true asks for the cancel. It ends as a failure with the fixed text "stopped", and
  // the in-flight count must return to zero as it does after a success.
  const auto run =
      test::render_clip(test::test_clip(1.0), ExportFormat::Wav, false, master, folder, true);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "stopped");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(run.in_flight, 0u);
}

TEST_F(PcmExport, FullDiskFailsInEveryFormatAndLeavesNoFile) {
  // A small tmpfs when we may mount one; otherwise a file size limit, which
  // fails writes the same way with "File too large".
  std::filesystem::create_directories(folder);
  // Mounting needs privileges, so failure here is normal and selects the file size limit instead.
  const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=32k") == 0;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the file size limit raises SIGXFSZ, which by default kills the process. When it is
  // ignored, the write returns an error that the exporter can report.
  auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  if (!mounted) {
    rlimit limited = saved;
    // Lowers the soft limit and leaves the hard one, so an unprivileged process can raise it again
    // afterwards.
    limited.rlim_cur = 32 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  // Undoes the mount, the limit and the signal handler in a destructor, because a failing ASSERT
  // in the loop returns early and the limit would otherwise hit every later test in the process.
  struct Restore {
    std::filesystem::path at;
    bool mounted;
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      if (mounted) ::umount(at.c_str());
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{folder, mounted, saved, saved_handler};
  // The system's texts for ENOSPC and EFBIG. The exporter must pass the cause on instead of a
  // general message.
  const std::string expected = mounted ? "No space left on device" : "File too large";
  // Four seconds are far more than 32 KiB: 768,000 bytes as 16-bit stereo WAV, and about 160,000
  // as MP3 at 320 kbit/s.
  auto master = test::master_of(test::sine_master(48'000, 4.0), 48'000);
  for (auto format :
       {ExportFormat::Wav, ExportFormat::Aiff, ExportFormat::Mp3, ExportFormat::M4a}) {
    const auto out = folder / std::string(export_extension(format));
    const auto run = test::render_clip(test::test_clip(4.0), format, false, master, out);
    ASSERT_FALSE(run.result.ok()) << export_extension(format);
    EXPECT_NE(run.result.error().find(expected), std::string::npos) << run.result.error();
    // Removal also gives the space back, so that on the small tmpfs the next format starts from an
    // empty disk.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(PcmWriter, HeadersAndTheFourGigabyteLimit) {
  Recording rec = test::test_clip(8.0);
  rec.bpm = 120;
  rec.key = "F♯ major";
  // Ten stereo 16-bit frames make 40 bytes of audio, small enough for the RIFF size to fit into
  // the single byte checked below.
  auto wav = pcm_layout(rec, {PcmContainer::Wav, 48'000, 16}, 10);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->header.size(), 44u);
  ASSERT_EQ(wav->trailer.size(), 32u);
  // The RIFF size leaves out its own first 8 bytes: 44 + 40 + 32 − 8 = 108.
  EXPECT_EQ(wav->header[4], 36 + 40 + 32);
  EXPECT_EQ(wav->trailer[12], 66);  // root note F♯
  EXPECT_EQ(wav->trailer[8], 6);
  // Beats follow the clip's duration and tempo, 8 × 120 / 60 = 16, and not the 10 frames passed
  // in.
  EXPECT_EQ(wav->trailer[20], 16);  // beats over 8 s at 120 bpm
  // A key without a tonic gives no root note, so the flag byte loses its 2 bit and drops from 6 to
  // 4.
  rec.key = "minor";
  EXPECT_EQ(pcm_layout(rec, {PcmContainer::Wav, 48'000, 16}, 10)->trailer[8], 4);
  // 0.2 s at 60 bpm is a fifth of a beat; the count never goes below 1 here, since a loop of 0
  // beats would have no length.
  rec.duration = 0.2;
  rec.bpm = 60;
  EXPECT_EQ(pcm_layout(rec, {PcmContainer::Wav, 48'000, 16}, 10)->trailer[20], 1);

  // Exponent 0x400E stands for 2^15 and leaves the rate readable in the mantissa: 0xBB80 is 48,000
  // and 0xAC44 is 44,100. The array's remaining bytes are zero-initialised.
  EXPECT_EQ(aiff_rate_bytes(48'000), (std::array<std::uint8_t, 10>{0x40, 0x0E, 0xBB, 0x80}));
  EXPECT_EQ(aiff_rate_bytes(44'100), (std::array<std::uint8_t, 10>{0x40, 0x0E, 0xAC, 0x44}));
  EXPECT_EQ(aiff_rate_bytes(0), (std::array<std::uint8_t, 10>{}));

  // 2 h 05 min at 96 kHz 24-bit passes the 32-bit size fields.
  const std::uint64_t frames = 96'000ull * 7'500;
  // A 24-bit stereo frame is 6 bytes: 720,000,000 frames make 4,320,000,000 bytes, above the
  // 32-bit maximum of 4,294,967,295.
  const auto too_long_wav = pcm_layout(rec, {PcmContainer::Wav, 96'000, 24}, frames);
  ASSERT_FALSE(too_long_wav);
  EXPECT_EQ(too_long_wav.error().text, "the clip is too long for a WAV file");
  EXPECT_FALSE(pcm_layout(rec, {PcmContainer::Aiff, 96'000, 24}, frames));
  // 710,400,000 frames make 4,262,400,000 bytes, which still fits.
  EXPECT_TRUE(pcm_layout(rec, {PcmContainer::Aiff, 96'000, 24}, 96'000ull * 7'400));
}

TEST(PcmWriter, QuantisationIsSymmetricAndClamped) {
  struct Case {
    float x;
    std::int16_t s16;
    std::int32_t s24;
  };
  // Full scale is ±32767 and ±8388607, so the lowest two's complement value isn't produced, even
  // by clamping. Ties round away from zero: 0.5 × 32767 = 16383.5 gives 16384, and −0.5 gives −1,
  // where rounding to even would give 0. In 24 bits that last input is about −128.004, hence −128.
  // NaN becomes silence.
  const Case cases[] = {{1.0f, 32767, 8388607},   {-1.0f, -32767, -8388607},
                        {1.5f, 32767, 8388607},   {-7.0f, -32767, -8388607},
                        {0.5f, 16384, 4194304},   {std::nanf(""), 0, 0},
                        {-0.5f / 32767, -1, -128}};
  for (const auto& c : cases) {
    EXPECT_EQ(pcm16_sample(c.x), c.s16) << c.x;
    EXPECT_EQ(pcm24_sample(c.x), c.s24) << c.x;
  }
}

// The block conversion gives the bytes the per-sample rule gives, in both byte
// orders, for the values where rounding and clamping decide, at every offset.
TEST(PcmWriter, BlockConversionMatchesTheSampleRule) {
  std::vector<float> values = {0.0f,  -0.0f, 1.0f,  -1.0f, 1.5f, -7.0f,
                               std::nanf(""), INFINITY, -INFINITY, 1e-30f, -1e-30f};
  // Aims at the rounding ties: k + 0.5 steps, and the nearest float on either side of each, where
  // a block conversion that rounds differently would first show.
  for (int k = -40; k <= 40; ++k) {
    const float step = static_cast<float>(k) + 0.5f;
    for (float near : {step, std::nextafter(step, -100.0f), std::nextafter(step, 100.0f)})
      values.push_back(near / 32767.0f);
  }
  // An even sweep across the range and past both clamping points.
  for (float x = -1.2f; x <= 1.2f; x += 0.000731f) values.push_back(x);
  for (bool big_endian : {false, true}) {
    // Moving the start shifts which values share a block and changes how many are left over at the
    // end, so both the block path and the remainder meet the difficult values.
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::span<const float> in = std::span(values).subspan(offset);
      std::vector<std::uint8_t> bytes(2 * in.size());
      convert_pcm16(in, big_endian, bytes.data());
      for (std::size_t i = 0; i < in.size(); ++i) {
        // The unsigned cast keeps the two's complement bits, so shifting yields the stored bytes:
        // −2 is 0xFFFE, written FE FF in little-endian order and FF FE in big-endian.
        const auto v = static_cast<std::uint16_t>(pcm16_sample(in[i]));
        const std::uint8_t first = big_endian ? v >> 8 : v & 0xFF;
        const std::uint8_t second = big_endian ? v & 0xFF : v >> 8;
        ASSERT_EQ(bytes[2 * i], first) << in[i] << " big-endian " << big_endian;
        ASSERT_EQ(bytes[2 * i + 1], second) << in[i] << " big-endian " << big_endian;
      }
    }
  }
}

}  // namespace
}  // namespace zib
