/*
 * Renders short sine clips to MP3 through test::render_clip and then judges the written files from
 * outside, with mutagen, ffmpeg, ffprobe-style probing and mediainfo, so a mistake shared by the
 * encoder and its own reader can't hide. Fixture tests render into subfolders of their own TempEnv
 * root. One test swaps the list of encoder library candidates, which outlives the test, and puts
 * the default back. The last test needs no render: it checks the bytes of id3v24_tag directly.
 */
#include <gtest/gtest.h>

#include "export/export_test_util.h"
#include "export/mp3_encoder.h"
#include "media/id3_tag.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using test::run_tool;

// mutagen's view of an MP3: the ID3 version and frames, and the stream info.
std::string mutagen_mp3(const std::filesystem::path& file) {
  // A run that fails gives an empty string. Searches for expected text then fail, but a check that
  // a frame is absent would pass, so callers also look for something that must be there, such as
  // the title.
  return run_tool({"/usr/bin/python3", "-c", R"(
import sys
sys.stdout.reconfigure(encoding="utf-8")
from mutagen.id3 import ID3
from mutagen.mp3 import MP3
t = ID3(sys.argv[1])
print("version", t.version)
for k in ("TIT2", "TBPM", "TKEY"):
    if k in t: print(k, t[k].text[0])
i = MP3(sys.argv[1]).info
print("rate", i.sample_rate, "bitrate", i.bitrate, "mode", i.mode, "cbr", int(i.bitrate_mode))
print("encoder", i.encoder_info)
)",
                   file.string()})
      .value_or("");
}

// Raw stereo float output takes 2 channels of 4 bytes, so 8 bytes make a frame: 576,000 bytes are
// 72,000 frames. A failed decode counts as 0.
std::size_t decoded_frames(const std::filesystem::path& file) {
  return run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-"})
             .value_or("")
             .size() /
         8;
}

class Mp3Export : public ::testing::Test {
 protected:
  test::TempEnv env;
};

TEST_F(Mp3Export, TaggedConstantRateFileWithExactLength) {
  auto master = test::master_of(test::sine_master(44'100, 1.5), 44'100);
  Recording rec = test::test_clip(1.5, "Demo");
  rec.bpm = 128;
  rec.key = "G♯ minor";
  const auto run = test::render_clip(rec, ExportFormat::Mp3, true, master, env.root() / "r");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // The file name and the tag spell the key differently: "G♯ minor" becomes "G#min" here and "G#m"
  // in TKEY.
  EXPECT_EQ(run.result.path().filename(), "Demo - G#min 128 bpm.mp3");
  const std::string tags = mutagen_mp3(run.result.path());
  EXPECT_NE(tags.find("version (2, 4, 0)"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TIT2 Demo\n"), std::string::npos);
  EXPECT_NE(tags.find("TBPM 128\n"), std::string::npos);
  EXPECT_NE(tags.find("TKEY G#m\n"), std::string::npos);
  // In mutagen's numbering mode 1 is joint stereo and bitrate mode 1 is constant.
  EXPECT_NE(tags.find("rate 48000 bitrate 320000 mode 1 cbr 1"), std::string::npos);
  EXPECT_NE(tags.find("encoder LAME"), std::string::npos);  // the info frame was rewritten

  const std::string info = test::probe(run.result.path());
  EXPECT_NE(info.find("codec_name=mp3"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=48000"), std::string::npos);
  EXPECT_NE(info.find("channels=2"), std::string::npos);
  // Studio quality changes nothing for MP3: 1.5 s resampled to 48 kHz, and the
  // info frame lets a decoder trim the encoder's delay and padding exactly.
  EXPECT_EQ(decoded_frames(run.result.path()), 72'000u);
  const std::string media = run_tool({"mediainfo", run.result.path().string()}).value_or("");
  EXPECT_NE(media.find("BPM                                      : 128"), std::string::npos)
      << media;
}

TEST_F(Mp3Export, Utf8TitleWithoutNulsAndOnlyTheFramesThatApply) {
  auto master = test::master_of(test::sine_master(48'000, 0.2), 48'000);
  // The explicit length of 10 carries the bytes past the embedded NUL; without it the string would
  // end after "Café". The tag must drop the NUL and keep the rest.
  Recording rec = test::test_clip(0.2, std::string("Caf\xC3\xA9\0 \xE2\x99\xAF", 10));
  const auto run = test::render_clip(rec, ExportFormat::Mp3, false, master, env.root() / "r");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  const std::string tags = mutagen_mp3(run.result.path());
  EXPECT_NE(tags.find("TIT2 Café ♯\n"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("TBPM"), std::string::npos);
  EXPECT_EQ(tags.find("TKEY"), std::string::npos);

  rec.in_f = rec.out_f = 0.5;  // zero frames: the tag, flushed frames and the info frame
  // A tempo of 0 counts as no tempo, hence no TBPM frame below.
  rec.bpm = 0;
  rec.title = "Empty";
  const auto empty = test::render_clip(rec, ExportFormat::Mp3, false, master, env.root() / "r2");
  ASSERT_TRUE(empty.result.ok()) << empty.result.error();
  const std::string empty_tags = mutagen_mp3(empty.result.path());
  EXPECT_NE(empty_tags.find("TIT2 Empty\n"), std::string::npos) << empty_tags;
  EXPECT_NE(empty_tags.find("rate 48000"), std::string::npos);
  EXPECT_EQ(empty_tags.find("TBPM"), std::string::npos);
}

TEST_F(Mp3Export, MissingEncoderLibraryFailsOnlyMp3) {
  // Neither name can be loaded: the first points into the fresh temp folder, where no such file
  // exists.
  set_mp3_library_candidates({(env.root() / "libmp3lame.so.0").string(), "libnot-lame.so.9"});
  auto master = test::master_of(test::sine_master(48'000, 0.2), 48'000);
  const Recording rec = test::test_clip(0.2, "No encoder");
  const auto mp3 = test::render_clip(rec, ExportFormat::Mp3, false, master, env.root() / "r");
  const auto wav = test::render_clip(rec, ExportFormat::Wav, false, master, env.root() / "r2");
  // Comes before the assertions, because a failing ASSERT returns at once and would leave later
  // tests without an encoder.
  set_mp3_library_candidates(default_mp3_library_candidates());
  ASSERT_FALSE(mp3.result.ok());
  EXPECT_EQ(mp3.result.error(), "the MP3 encoder couldn’t be loaded");
  EXPECT_FALSE(std::filesystem::exists(env.root() / "r"));
  EXPECT_TRUE(wav.result.ok());
}

TEST(Id3Tag, SyncsafeSizesAndUtf8Frames) {
  const auto tag = id3v24_tag({{"TIT2", std::string(200, 'x')}, {"TBPM", "90"}});
  // Tag header 10, then per frame a 10-byte header, an encoding byte and the text: 10 + 211 + 13 =
  // 234 bytes.
  ASSERT_EQ(tag.size(), 10u + (10 + 201) + (10 + 3));
  EXPECT_EQ(std::string(tag.begin(), tag.begin() + 6), std::string("ID3\x04\0\0", 6));
  // 224 bytes of frames: syncsafe 00 00 01 60.
  EXPECT_EQ(tag[8], 0x01);
  // Syncsafe bytes carry 7 bits: 1 × 128 + 0x60 (96) = 224.
  EXPECT_EQ(tag[9], 0x60);
  // The 201-byte title frame: syncsafe 00 00 01 49, encoding byte 3.
  EXPECT_EQ(tag[10 + 6], 0x01);
  // 1 × 128 + 0x49 (73) = 201, which counts the encoding byte but not the frame header.
  EXPECT_EQ(tag[10 + 7], 0x49);
  EXPECT_EQ(tag[10 + 10], 3);
  // Without frames there is no tag at all, not a bare header.
  EXPECT_TRUE(id3v24_tag({}).empty());
}

}  // namespace
}  // namespace zib
