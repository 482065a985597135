/*
 * Tests the writing, reading and cutting of CAF audio files. Small helpers make sample ramps,
 * assemble CAF files byte by byte and pull out the size field, so the writer and the two readers,
 * one decoding and one mapping, are held to actual bytes and not just to each other. A typical
 * test writes a file into a temporary directory, reads it both ways and compares samples or error
 * texts. The interop tests at the end exchange files with the ffmpeg tools and are skipped where
 * those are not installed.
 */
#include "caf/caf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include "support/temp_env.h"
#include "platform/files.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Interleaved stereo in which no two samples are equal: left values are positive, right values
// negative, and the magnitude grows by 1e-5 a sample (0, -0.00001, 0.00002, ...). A shifted,
// swapped or lost sample therefore shows up in a plain comparison.
std::vector<float> ramp(std::size_t frames) {
  std::vector<float> s(frames * 2);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<float>(i % 2 ? -1.0 : 1.0) * i / 1e5f;
  return s;
}

// A file that cannot be read gives an empty string, so a failure surfaces in the caller's checks.
std::string bytes_of(const fs::path& p) {
  return platform::read_file(p).value_or("");
}

// Reads the big-endian size of the data chunk. It sits at byte 56 because the file header takes 8
// bytes, the desc chunk 12 + 32, and the four letters of "data" end at 56. In a file shorter than
// 64 bytes, at() throws instead of reading past the end.
std::uint64_t size_field(const fs::path& p) {
  std::string b = bytes_of(p);
  std::uint64_t v = 0;
  for (int i = 56; i < 64; ++i) v = (v << 8) | static_cast<unsigned char>(b.at(i));
  return v;
}

// Appends the low `bytes` bytes of v, highest first, as CAF stores its numbers: put_be(out, 1, 2)
// adds 00 01.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A CAF file of our own making: header, desc, an extra chunk (so the samples
// start off a 4-byte boundary when `pad` is odd), then data of unknown size.
std::string make_caf(std::string_view format, std::uint32_t flags, std::uint32_t channels,
                     std::uint32_t bits, double rate, std::string_view samples, int pad = 0) {
  std::string f = "caff";
  put_be(f, 1, 2);
  put_be(f, 0, 2);
  f += "desc";
  put_be(f, 32, 8);
  // The rate goes in as the bit pattern of the double, so NaN, zero and negative rates reach the
  // reader unchanged.
  put_be(f, std::bit_cast<std::uint64_t>(rate), 8);
  f += format;
  put_be(f, flags, 4);
  // Bytes per packet, with one frame per packet below: 2 channels of 16 bits give 4.
  put_be(f, channels * bits / 8, 4);
  put_be(f, 1, 4);
  put_be(f, channels, 4);
  put_be(f, bits, 4);
  // Without this chunk the samples start at byte 68, a multiple of 4. With it they move by 12
  // header bytes plus the padding: a pad of 2 puts them at 82, off the boundary.
  if (pad) {
    f += "free";
    put_be(f, static_cast<std::uint64_t>(pad), 8);
    f.append(static_cast<std::size_t>(pad), '\0');
  }
  f += "data";
  // All ones is -1, the CAF mark for a data chunk of unknown size that runs to the end of the
  // file.
  put_be(f, ~std::uint64_t{0}, 8);
  // The edit count, which belongs to the data chunk and comes before its first sample.
  put_be(f, 0, 4);
  f += samples;
  return f;
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends and a reader may open the path right after.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(CafWriter, FinishedFileLayoutAndBothReaders) {
  test::TempEnv dir;
  fs::path p = dir.root() / "Recordings" / "a.caf";
  auto w = create_caf_writer(p, 48000);
  ASSERT_TRUE(w) << w.error().text;
  auto samples = ramp(1000);
  // Small and large writes, so both the buffer and the direct path are used.
  ASSERT_TRUE(write_caf_frames(*w, std::span(samples).first(10)));
  // The first write took 10 floats, which is 5 frames; this one continues at frame 5, so a wrong
  // hand-over between the two paths would break the order of the ramp.
  ASSERT_TRUE(write_caf_frames(*w, std::span(samples).subspan(10)));
  auto frames = finish_caf_writer(std::move(*w));
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, 1000u);
  // 68 bytes come before the samples, then 1000 frames of 8 bytes each.
  EXPECT_EQ(fs::file_size(p), 8068u);
  // The chunk size counts the 4-byte edit count as well as the 8000 bytes of samples.
  EXPECT_EQ(size_field(p), 8004u);

  auto mapped = open_master_mapped(p);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_EQ(mapped->sample_rate(), 48000);
  EXPECT_TRUE(std::ranges::equal(mapped->samples(), samples));
  auto decoded = read_caf_file(p);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->samples, samples);

  // A finished master is never opened again for writing.
  EXPECT_FALSE(create_caf_writer(p, 48000));
  // The refused call must not have truncated the file either.
  EXPECT_EQ(fs::file_size(p), 8068u);
}

TEST(CafWriter, UnfinishedFileReadsToTheEndIgnoringAPartialFrame) {
  test::TempEnv dir;
  fs::path p = dir.root() / "u.caf";
  auto samples = ramp(3000);
  {
    // The inner scope ends the writer's life before the file is looked at, without
    // finish_caf_writer ever being called.
    auto w = create_caf_writer(p, 44100);
    ASSERT_TRUE(w);
    ASSERT_TRUE(write_caf_frames(*w, samples));
  }  // dropped without finishing
  EXPECT_EQ(size_field(p), ~std::uint64_t{0});
  // Five bytes are less than one 8-byte frame, as if a write had been cut short. Both readers must
  // drop them and still return the 3000 whole frames.
  std::ofstream(p, std::ios::binary | std::ios::app).write("\1\2\3\4\5", 5);
  auto mapped = open_master_mapped(p);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_TRUE(std::ranges::equal(mapped->samples(), samples));
  auto decoded = read_caf_file(p);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->samples, samples);
}

TEST(CafWriter, FullDiskIsStorageFull) {
  auto file = platform::File::open_existing_for_write("/dev/full");
  if (!file) GTEST_SKIP() << "no /dev/full";
  // The writer is put together by hand around the device, on which Linux fails each write with
  // ENOSPC.
  CafWriter w;
  w.file = std::move(*file);
  auto samples = ramp(2048);  // 16 KiB: more than the buffer holds
  auto written = write_caf_frames(w, samples);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::storage_full);
  // Frames that did not reach the file are not counted.
  EXPECT_EQ(w.frames, 0u);
}

TEST(CafReader, OtherLayoutsAreDecoded) {
  test::TempEnv dir;
  // In `flags`, 1 means float samples and 2 means little-endian, so 3 is little-endian float.
  // `want` is always stereo: a mono sample appears on both sides, and channels past the second are
  // dropped.
  struct Case {
    const char* name;
    std::uint32_t flags, channels, bits;
    std::string data;
    std::vector<float> want;
    int pad;
  } cases[] = {
      // 16-bit big-endian integers: 0x4000 is 0.5, 0xC000 is -0.5.
      {"s16be stereo", 0, 2, 16, std::string("\x40\x00\xC0\x00", 4), {0.5f, -0.5f}, 0},
      {"s16le stereo", 2, 2, 16, std::string("\x00\x40\x00\xC0", 4), {0.5f, -0.5f}, 1},
      {"s24be mono",
       0,
       1,
       24,
       std::string("\x40\x00\x00\xC0\x00\x00", 6),
       {0.5f, 0.5f, -0.5f, -0.5f},
       0},
      {"s24le mono", 2, 1, 24, std::string("\x00\x00\x40", 3), {0.5f, 0.5f}, 0},
      {"s32be", 0, 2, 32, std::string("\x40\x00\x00\x00\x80\x00\x00\x00", 8), {0.5f, -1.0f}, 0},
      {"f32be", 1, 2, 32, std::string("\x3F\x00\x00\x00\xBF\x80\x00\x00", 8), {0.5f, -1.0f}, 0},
      {"f64le",
       3,
       2,
       64,
       std::string("\0\0\0\0\0\0\xE0\x3F\0\0\0\0\0\0\xF0\xBF", 16),
       {0.5f, -1.0f},
       0},
      {"6 channels keep 1 and 2",
       0,
       6,
       16,
       std::string("\x40\x00\xC0\x00\x7F\xFF\x7F\xFF\x7F\xFF\x7F\xFF", 12),
       {0.5f, -0.5f},
       0},
      {"8-bit is silence", 0, 2, 8, std::string("\x40\xC0", 2), {0.0f, 0.0f}, 0},
      {"16-bit float is silence", 1, 2, 16, std::string("\x40\x00\xC0\x00", 4), {0.0f, 0.0f}, 0},
      {"partial frame dropped", 0, 2, 16, std::string("\x40\x00\xC0\x00\x40", 5), {0.5f, -0.5f}, 0},
      // A float stereo file whose samples start off a 4-byte boundary is not mapped.
      {"f32le unaligned", 3, 2, 32, std::string("\0\0\0\x3F\0\0\x80\xBF", 8), {0.5f, -1.0f}, 2},
  };
  for (const Case& c : cases) {
    fs::path p = dir.root() / "x.caf";
    write_bytes(p, make_caf("lpcm", c.flags, c.channels, c.bits, 44100, c.data, c.pad));
    auto decoded = read_caf_file(p);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
    // Exact comparison works because 0.5 and -1 have exact values in each of these formats.
    EXPECT_EQ(decoded->samples, c.want) << c.name;
    EXPECT_EQ(decoded->sample_rate, 44100) << c.name;
    auto opened = open_master_mapped(p);
    ASSERT_TRUE(opened) << c.name;
    // The mapped reader still succeeds on these files, but has to hold decoded samples of its own,
    // since the bytes on disk are not aligned native stereo floats.
    EXPECT_FALSE(opened->is_mapped()) << c.name;
    EXPECT_TRUE(std::ranges::equal(opened->samples(), c.want)) << c.name;
  }
}

TEST(CafReader, ErrorTexts) {
  test::TempEnv dir;
  fs::path p = dir.root() / "bad.caf";
  std::string empty_data;
  // The cases go from a broken header through a bad format to missing audio. The last one is cut
  // at byte 52, which is 8 + 12 + 32, so its format is complete and only the data chunk is absent.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"caff", "not a CAF"},
      {"RIFF0000WAVE", "not a CAF"},
      {std::string("caff") + std::string(12, '\0'), "no audio"},
      {make_caf("aac ", 0, 2, 16, 44100, "\1\2\3\4"), "not linear PCM"},
      {make_caf("lpcm", 0, 0, 16, 44100, "\1\2\3\4"), "no format"},
      {make_caf("lpcm", 0, 2, 16, 0, "\1\2\3\4"), "no format"},
      {make_caf("lpcm", 0, 2, 16, std::nan(""), "\1\2\3\4"), "no format"},
      {make_caf("lpcm", 0, 2, 4, 44100, "\1\2\3\4"), "bad format"},
      {make_caf("lpcm", 0, 2, 16, 44100, "").substr(0, 52), "no audio"},  // no data chunk
  };
  for (const Case& c : cases) {
    write_bytes(p, c.bytes);
    const std::string want = p.string() + ": " + c.message;
    auto decoded = read_caf_file(p);
    ASSERT_FALSE(decoded) << c.message;
    EXPECT_EQ(decoded.error().text, want);
    EXPECT_EQ(decoded.error().kind, ErrorKind::invalid_data);
    // Both ways of opening must report the same text, so a caller can switch between them without
    // the message changing.
    auto mapped = open_master_mapped(p);
    ASSERT_FALSE(mapped) << c.message;
    EXPECT_EQ(mapped.error().text, want);
  }
  // A missing file keeps its own error kind and is not reported as damaged data.
  auto missing = open_master_mapped(dir.root() / "none.caf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

// A damaged rate field must not reach code that sizes buffers by the rate.
TEST(CafReader, RatesOutsideAudioRatesAreRefused) {
  test::TempEnv dir;
  fs::path p = dir.root() / "rate.caf";
  const std::string frame(8, '\0');  // one stereo float frame, as masters are written
  // The limits themselves, 1000 and 1000000 Hz, are accepted, and 1 Hz beyond either is refused. A
  // negative rate is treated like zero or NaN and counts as no format at all.
  struct Case {
    double rate;
    const char* message;  // none: readable
  } cases[] = {
      {1e12, "unusable sample rate (1000000000000 Hz)"},
      {1e9, "unusable sample rate (1000000000 Hz)"},
      {999.0, "unusable sample rate (999 Hz)"},
      {1'000'001.0, "unusable sample rate (1000001 Hz)"},
      {-48000.0, "no format"},
      {1'000.0, nullptr},
      {1'000'000.0, nullptr},
      {48'000.0, nullptr},
  };
  for (const Case& c : cases) {
    write_bytes(p, make_caf("lpcm", 3, 2, 32, c.rate, frame));
    auto decoded = read_caf_file(p);
    auto mapped = open_master_mapped(p);
    if (c.message == nullptr) {
      ASSERT_TRUE(decoded) << c.rate;
      ASSERT_TRUE(mapped) << c.rate;
      EXPECT_EQ(mapped->sample_rate(), c.rate);
      continue;
    }
    const std::string want = p.string() + ": " + c.message;
    ASSERT_FALSE(decoded) << c.rate;
    EXPECT_EQ(decoded.error().text, want);
    ASSERT_FALSE(mapped) << c.rate;
    EXPECT_EQ(mapped.error().text, want);
    EXPECT_EQ(mapped.error().kind, ErrorKind::invalid_data);
  }
}

TEST(CafRange, CutsAndLimits) {
  test::TempEnv dir;
  fs::path src = dir.root() / "src.caf";
  auto samples = ramp(48000);
  auto w = create_caf_writer(src, 48000);
  ASSERT_TRUE(write_caf_frames(*w, samples));
  ASSERT_TRUE(finish_caf_writer(std::move(*w)));

  // The source lasts one second, so a range starting at 1.0 has nothing left. The result is still
  // a valid finished file: 68 bytes, with a size field of 4 for the edit count alone.
  auto empty = write_caf_range(src, 1.0, 0.5, dir.root() / "empty.caf");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(fs::file_size(dir.root() / "empty.caf"), 68u);
  EXPECT_EQ(size_field(dir.root() / "empty.caf"), 4u);

  // 0.25 s is frame 12000 and 5.0 is limited to the end of the source, which leaves 48000 - 12000
  // = 36000 frames. In interleaved samples the cut is at 24000.
  auto tail = write_caf_range(src, 0.25, 5.0, dir.root() / "tail.caf");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 36000u);
  auto back = read_caf_file(dir.root() / "tail.caf");
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::ranges::equal(back->samples, std::span(samples).subspan(24000)));

  // A negative or NaN start counts as 0, and the huge limit must be clamped to the length rather
  // than overflow when turned into frames.
  for (double bad : {-1.0, std::nan("")}) {
    fs::path dst = dir.root() / fmt::format("neg{}.caf", std::isnan(bad) ? "nan" : "1");
    auto whole = write_caf_range(src, bad, 1e300, dst);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, 48000u);
  }
}

// Independent checks with FFmpeg's tools: they read our masters, and we read
// the CAF files they write.
std::string run(const std::string& command) {
  // Collects standard output only. The exit status is dropped and a failed popen gives an empty
  // string, so callers have to judge success by the text.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool have_ffmpeg() {
  // The second lookup runs only if ffprobe was found.
  return run("command -v ffprobe && command -v ffmpeg").find("ffmpeg") != std::string::npos;
}

std::string probe(const fs::path& p) {
  // Prints one key=value pair a line. The path is put in single quotes, so it must not contain one
  // itself.
  return run(
      "ffprobe -v error -show_entries "
      "stream=codec_name,sample_fmt,sample_rate,channels:format=duration "
      "-of default=nw=1 '" +
      p.string() + "'");
}

TEST(CafInterop, FfprobeReadsFinishedAndKilledMasters) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  test::TempEnv dir;
  fs::path done = dir.root() / "done.caf", killed = dir.root() / "killed.caf";
  auto samples = ramp(96000);
  auto w = create_caf_writer(done, 48000);
  ASSERT_TRUE(write_caf_frames(*w, samples));
  ASSERT_TRUE(finish_caf_writer(std::move(*w)));
  EXPECT_EQ(
      probe(done),
      "codec_name=pcm_f32le\nsample_fmt=flt\nsample_rate=48000\nchannels=2\nduration=2.000000\n");

  // A separate process is needed so that SIGKILL can end the writer with no destructor or
  // finishing step run, as a real kill would.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto k = create_caf_writer(killed, 44100);
    // 88200 floats are 44100 frames, one second at this rate. The flush matters: samples still in
    // the writer's buffer would die with the process. On failure _exit skips destructors, so the
    // child does not tear down the directory the parent still uses.
    if (!k || !write_caf_frames(*k, std::span(samples).first(88200)) || !flush_caf_writer(*k))
      _exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Fails if the child left through _exit(1), which means its setup went wrong.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(size_field(killed), ~std::uint64_t{0});
  EXPECT_EQ(
      probe(killed),
      "codec_name=pcm_f32le\nsample_fmt=flt\nsample_rate=44100\nchannels=2\nduration=1.000000\n");
}

TEST(CafInterop, ReadsCafFilesWrittenByFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  test::TempEnv dir;
  const std::pair<const char*, int> layouts[] = {
      {"pcm_s16be", 2}, {"pcm_s16be", 1}, {"pcm_s24le", 2}, {"pcm_s24be", 3},
      {"pcm_s32le", 2}, {"pcm_f32be", 2}, {"pcm_f32le", 1}, {"pcm_f64be", 2}};
  // One run writes every layout, a second decodes each back to stereo f32 as
  // the reference (channels beyond two dropped, mono on both sides).
  std::string encode =
      "ffmpeg -v error -y -f lavfi -i 'sine=frequency=441:sample_rate=22050:duration=0.3'";
  // ffmpeg wants all inputs before the outputs, so the -i options are added here while the output
  // options gather in their own string.
  std::string decode = "ffmpeg -v error -y";
  std::string outputs;
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    auto [codec, channels] = layouts[i];
    // Files are named by index because a codec can occur twice in the table.
    fs::path p = dir.root() / fmt::format("{}.caf", i);
    encode +=
        fmt::format(" -af volume=0.8 -ac {} -c:a {} -f caf '{}'", channels, codec, p.string());
    decode += fmt::format(" -i '{}'", p.string());
    outputs +=
        fmt::format(" -map {}:a -af 'pan=stereo|c0=c0|c1=c{}' -c:a pcm_f32le -f f32le '{}.f32'", i,
                    channels > 1 ? 1 : 0, p.string());
  }
  // run drops the exit status, so the final echo, reached only if both commands succeed, stands in
  // for it.
  ASSERT_NE(run(encode + " && " + decode + outputs + " && echo ok").find("ok"), std::string::npos);
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    auto [codec, channels] = layouts[i];
    fs::path p = dir.root() / fmt::format("{}.caf", i);
    std::string ref = bytes_of(p.string() + ".f32");
    std::vector<float> want(ref.size() / 4);
    // The reference is raw 32-bit floats with no header. Copying avoids reading floats through a
    // char buffer.
    std::memcpy(want.data(), ref.data(), want.size() * 4);
    auto got = read_caf_file(p);
    ASSERT_TRUE(got) << codec << ": " << got.error().text;
    EXPECT_EQ(got->sample_rate, 22050);
    ASSERT_EQ(got->samples.size(), want.size()) << codec << " " << channels;
    // 0.3 s at 22050 Hz is 6615 frames or 13230 samples; the check keeps an empty reference from
    // passing as a match.
    ASSERT_GT(want.size(), 10000u);
    double worst = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, std::fabs(double(got->samples[k]) - want[k]));
    }
    // A 24-bit step is about 1.2e-7, so small rounding differences pass, while an error of a
    // single 16-bit step, about 3e-5, fails.
    EXPECT_LT(worst, 1e-6) << codec << " " << channels;
  }
}

}  // namespace
}  // namespace zib
