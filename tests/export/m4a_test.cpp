/*
 * Tests M4A export in two parts. The fixture tests encode real audio and inspect the files with
 * ffprobe, FFmpeg, mutagen and mediainfo, so those tools have to be installed. The Mp4Tempo tests
 * work mostly on byte strings assembled from tiny boxes and check how the tempo item is inserted.
 * The risk there is that inserting bytes in moov shifts the audio behind it, so the enclosing box
 * sizes and the chunk offsets must change together; the last test proves this by decoding a real
 * file.
 */
#include <gtest/gtest.h>

#include <regex>

#include "export/export_test_util.h"
#include "export/m4a_encoder.h"
#include "log/log.h"
#include "media/mp4_tempo.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

using namespace std::string_literals;
using test::run_tool;

// Prints a list such as [120], or None both when the file has no tags and when the tags lack a
// tempo.
std::string mutagen_tmpo(const std::filesystem::path& file) {
  return run_tool({"/usr/bin/python3", "-c",
                   "import sys; from mutagen.mp4 import MP4; t = MP4(sys.argv[1]).tags; "
                   "print(t.get('tmpo') if t else None)",
                   file.string()})
      .value_or("(unreadable)");
}

// A stereo frame of 32-bit floats takes 8 bytes. A failed decode counts as 0 frames, so callers
// check for a lower bound.
std::size_t decoded_frames(const std::filesystem::path& file) {
  return run_tool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-"})
             .value_or("")
             .size() /
         8;
}

// MP4 stores its integers with the highest byte first, whatever the machine's own order.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A box size includes its own 8-byte header of size and type, so an empty payload gives 8.
std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) +
         std::string(payload);
}
// The bytes go through unsigned char because char may be signed, and a byte from 0x80 up would
// then spill ones into the higher bits.
std::uint32_t read32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         static_cast<unsigned char>(b[at + 3]);
}
// A track whose chunk offset table holds `offsets`.
std::string track(std::initializer_list<std::uint32_t> offsets) {
  // The table is four bytes of version and flags, the entry count, then the offsets. Counted from
  // the type text stco, the first offset is therefore at +12, which the tests below use.
  std::string stco = be32(0) + be32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) stco += be32(o);
  return box("trak", box("mdia", box("minf", box("stbl", box("stco", stco)))));
}

class M4aExport : public ::testing::Test {
 protected:
  test::TempEnv env;
};

TEST_F(M4aExport, AacFileWithTheTempoItem) {
  auto master = test::master_of(test::sine_master(48'000, 2.0), 48'000);
  Recording rec = test::test_clip(2.0, "Groove");
  rec.bpm = 120;
  const auto run = test::render_clip(rec, ExportFormat::M4a, true, master, env.root() / "r");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_EQ(run.result.path().filename(), "Groove - 120 bpm.m4a");
  const auto& path = run.result.path();
  const std::string info =
      run_tool({"ffprobe", "-v", "error", "-show_entries",
                "stream=codec_name,sample_rate,channels,bit_rate:format=format_name", "-of",
                "default=nw=1", path.string()})
          .value_or("");
  EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=48000"), std::string::npos);
  EXPECT_NE(info.find("channels=2"), std::string::npos);
  EXPECT_NE(info.find("format_name=mov,mp4,m4a"), std::string::npos);
  std::smatch rate;
  ASSERT_TRUE(std::regex_search(info, rate, std::regex("bit_rate=(\\d+)")));
  // The bit rate may differ by 10 percent from the nominal 192 kbit/s, since the encoder doesn't
  // hit it exactly.
  EXPECT_NEAR(std::stod(rate[1]), 192'000, 19'200);
  const std::size_t frames = decoded_frames(path);
  // 2 s at 48 kHz is 96,000 frames. AAC works in packets of 1,024 frames, so up to one packet of
  // padding is accepted, but no lost audio.
  EXPECT_GE(frames, 96'000u);
  EXPECT_LE(frames, 96'000u + 1024);
  EXPECT_EQ(mutagen_tmpo(path), "[120]\n");
  const std::string media = run_tool({"mediainfo", path.string()}).value_or("");
  EXPECT_TRUE(std::regex_search(media, std::regex("BPM\\s*: 120"))) << media;
  // Neither the encoder's partial file nor the copy used for adding the tempo may be left in the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(env.root() / "r" / "Groove - 120 bpm.partial.m4a"));
  EXPECT_FALSE(std::filesystem::exists(env.root() / "r" / "Groove - 120 bpm.tempo.m4a"));
}

TEST_F(M4aExport, NoTempoItemWithoutAUsableBpmAndEmptyRangesStillOpen) {
  auto master = test::master_of(test::sine_master(48'000, 0.3), 48'000);
  int n = 0;
  // The tempo is stored in 16 bits, so 70,000 is beyond the largest value of 65,535 and is left
  // out, like a missing or zero bpm.
  for (std::optional<std::int64_t> bpm :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
        std::optional<std::int64_t>(70'000)}) {
    Recording rec = test::test_clip(0.3, "Pad");
    rec.bpm = bpm;
    const auto run =
        test::render_clip(rec, ExportFormat::M4a, false, master, env.root() / std::to_string(n++));
    ASSERT_TRUE(run.result.ok()) << run.result.error();
    EXPECT_EQ(mutagen_tmpo(run.result.path()), "None\n");
  }
  Recording empty = test::test_clip(0.3, "Empty");
  // Start and end at the same fraction select no samples at all. The tempo is still written below,
  // as it doesn't depend on there being a track.
  empty.in_f = empty.out_f = 0.5;
  empty.bpm = 99;
  const auto run = test::render_clip(empty, ExportFormat::M4a, false, master, env.root() / "e");
  ASSERT_TRUE(run.result.ok()) << run.result.error();
  // FFmpeg's muxer writes no track for no samples; the file still opens.
  EXPECT_NE(test::probe(run.result.path()).find("format_name=mov,mp4,m4a"), std::string::npos);
  EXPECT_EQ(mutagen_tmpo(run.result.path()), "[99]\n");
}

TEST_F(M4aExport, UnwritableTargetFailsWithTheWriterStep) {
  const auto folder = env.root() / "r";
  // A directory stands where the encoder wants its partial file. The entry inside keeps it from
  // being removed as an empty directory, so opening the file fails.
  std::filesystem::create_directories(folder / "Pad.partial.m4a" / "blocker");
  auto master = test::master_of(test::sine_master(48'000, 0.3), 48'000);
  std::atomic<bool> cancel{false};
  ExportSource source = make_export_source(master.samples, 48'000, 48'000, 1.0f, nullptr, &cancel);
  const auto r = encode_m4a(folder / "Pad.m4a", test::test_clip(0.3, "Pad"), source);
  ASSERT_FALSE(r);
  // The message has to name the step that failed and end with the error code as eight hex digits.
  EXPECT_TRUE(std::regex_match(
      r.error().text, std::regex(R"(^the M4A encoder stopped \(writer: .* \(0x[0-9A-F]{8}\)\)$)")))
      << r.error().text;
  EXPECT_FALSE(std::filesystem::exists(folder / "Pad.m4a"));
}

TEST(Mp4Tempo, AddsTheMissingLevelsAndMovesChunkOffsets) {
  // The s suffix keeps the zero bytes; a plain literal would end at the first one.
  const std::string ftyp = box("ftyp", "M4A \0\0\0\0"s);
  // moov before mdat: offsets after moov move with the insertion.
  const std::string moov = box("moov", box("mvhd", std::string(100, '\0')) + track({10, 300, 400}));
  const std::string mdat = box("mdat", std::string(64, 'a'));
  const std::string file = ftyp + moov + mdat;
  const auto out = with_m4a_tempo(file, 120);
  ASSERT_TRUE(out);
  // With no udta in moov, the whole chain down to the tempo item is added, 87 bytes in total.
  ASSERT_EQ(out->size(), file.size() + 87);
  EXPECT_EQ(read32(*out, ftyp.size()), moov.size() + 87);
  // The new box goes in as the last child of moov, so it starts where moov used to end.
  const std::string udta = out->substr(ftyp.size() + moov.size(), 87);
  EXPECT_EQ(udta, build_tempo_atoms(TempoLevel::Udta, 120));
  EXPECT_EQ(udta.substr(4, 4), "udta");
  // The tempo is the last two bytes of the insertion, 0x0078 for 120.
  EXPECT_EQ(udta.substr(85), "\x00\x78"s);
  const std::size_t stco = out->find("stco");
  ASSERT_NE(stco, std::string::npos);
  // moov takes up bytes 16 to 191 of the input. The offset 10 lies before it, while 300 and 400
  // lie behind the insertion and move by its size.
  EXPECT_EQ(read32(*out, stco + 12), 10u);  // before moov: stays
  EXPECT_EQ(read32(*out, stco + 16), 300u + 87);
  EXPECT_EQ(read32(*out, stco + 20), 400u + 87);

  // moov after mdat: nothing moves.
  const auto tail = with_m4a_tempo(ftyp + mdat + moov, 120);
  ASSERT_TRUE(tail);
  const std::size_t stco2 = tail->find("stco");
  // The input is 264 bytes long and ends with moov. Even an entry beyond that end stays as it is,
  // because no data follows the insertion.
  EXPECT_EQ(read32(*tail, stco2 + 16), 300u);

  // An existing item is replaced in place: same size, no offsets moved.
  const std::string meta =
      box("meta", std::string(4, '\0') + box("ilst", build_tempo_atoms(TempoLevel::Tmpo, 90)));
  const std::string tagged = ftyp + box("moov", track({300}) + box("udta", meta)) + mdat;
  const auto replaced = with_m4a_tempo(tagged, 128);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), tagged.size());
  // From the type text, 4 bytes of type and 16 of data box header come before the value, which is
  // 0x0080 for 128.
  EXPECT_EQ(replaced->substr(replaced->find("tmpo") + 20, 2), "\x00\x80"s);
  EXPECT_EQ(read32(*replaced, replaced->find("stco") + 12), 300u);

  // A moov whose ilst lacks the item gains only the 26-byte tmpo, and every
  // container on the path grows by it.
  const std::string bare_ilst =
      box("meta", std::string(4, '\0') + box("ilst", box("\xA9too", "x")));
  const std::string plain = ftyp + mdat + box("moov", box("udta", bare_ilst));
  const auto grown = with_m4a_tempo(plain, 120);
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->size(), plain.size() + 26);
  const std::size_t moov_at = ftyp.size() + mdat.size();
  // moov, udta and meta start 8 bytes apart, as each of the outer two has a bare header before its
  // first child. Their size fields are the first four bytes.
  for (std::size_t at : {moov_at, moov_at + 8, moov_at + 16}) {
    EXPECT_EQ(read32(*grown, at), read32(plain, at) + 26) << at;
  }
}

TEST(Mp4Tempo, LayoutsItCannotFollowLeaveTheFileAlone) {
  const std::string ftyp = box("ftyp", "M4A \0\0\0\0"s);
  // A size field of 1 means that the real size follows as 64 bits, making the header 16 bytes
  // long.
  const std::string large_moov =
      be32(1) + "moov" + std::string(4, '\0') + be32(16 + 8) + box("free", "");
  // A size of 0 means the box runs to the end of the file, so there is no number to enlarge.
  const std::string open_ended_moov = be32(0) + "moov" + box("free", "");
  // A size of 4 is smaller than the header itself, so the walk through the children can't go on.
  const std::string bad_child = box("moov", be32(4) + "udta");
  // Adding the inserted bytes to 0xFFFFFFF0 doesn't fit in 32 bits, and a wrapped offset would
  // point near the start of the file.
  const std::string overflow_stco =
      box("moov", box("trak", box("stco", be32(0) + be32(1) + be32(0xFFFFFFF0))));
  // A chunk table claiming more entries than its box holds would patch the
  // boxes after it.
  const std::string long_table =
      box("moov", box("trak", box("stco", be32(0) + be32(3) + be32(100))) +
                      box("udta", box("meta", std::string(4, '\0') + box("ilst", "")))) +
      box("mdat", "x");
  // A 64-bit box whose size is shorter than its header: its size field is
  // also moov's header, so growing moov would break the box before it.
  const std::string short_large_box = be32(1) + "free" + be32(0) + box("moov", be32(8));
  // The last entry is a file with no moov at all.
  for (const std::string& file :
       {ftyp + large_moov, ftyp + open_ended_moov, ftyp + bad_child, short_large_box,
        ftyp + overflow_stco + box("mdat", "x"), ftyp + long_table, ftyp}) {
    EXPECT_FALSE(with_m4a_tempo(file, 120));
  }

  test::TempEnv env;
  const auto path = env.root() / "x.m4a";
  ASSERT_TRUE(platform::write_replace(path, ftyp + large_moov, "tmp"));
  // Adding the tempo is optional to an export: when the layout can't be followed, the file keeps
  // its exact bytes and the failure goes to the log.
  add_m4a_tempo(path, 120);
  EXPECT_EQ(platform::read_file(path).value(), ftyp + large_moov);
  EXPECT_NE(read_log_tail().find(
                "[export] the M4A's tempo couldn't be added (its layout wasn't followed)"),
            std::string::npos);
}

TEST(Mp4Tempo, FastStartFileStillDecodesAfterTheItemIsAdded) {
  test::TempEnv env;
  const auto path = env.root() / "fast.m4a";
  // The faststart flag puts moov ahead of the audio, which is the order in which the chunk offsets
  // have to be moved.
  ASSERT_TRUE(run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "2",
                        "-c:a", "aac", "-movflags", "+faststart", "-f", "ipod", path.string()}));
  const std::size_t before = decoded_frames(path);
  // Without this check, a file that doesn't decode would pass the later comparison as 0 equals 0.
  ASSERT_GT(before, 0u);
  add_m4a_tempo(path, 96);
  EXPECT_EQ(mutagen_tmpo(path), "[96]\n");
  EXPECT_EQ(run_tool({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"}), "");
  EXPECT_EQ(decoded_frames(path), before);
  // The decoded samples are the same too, which fails when chunk offsets point wrong.
  const auto samples = [&](const std::filesystem::path& p) {
    return run_tool({"ffmpeg", "-v", "error", "-i", p.string(), "-f", "s16le", "-"});
  };
  // The reference is encoded by the same command but gets no tempo, so its samples show what the
  // audio was before the insertion.
  const auto reference = env.root() / "ref.m4a";
  ASSERT_TRUE(
      run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "2", "-c:a",
                "aac", "-movflags", "+faststart", "-f", "ipod", reference.string()}));
  EXPECT_EQ(samples(path), samples(reference));
}

}  // namespace
}  // namespace zib
