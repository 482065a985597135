/*
 * Checks how a tempo and a musical key are found in file names, ID3 tags, MP4 items and RIFF or
 * AIFF chunks. The first part feeds the parsers with names and with tags built in memory by small
 * helpers, so sizes and byte orders can be bent on purpose. The second part lets FFmpeg and
 * mutagen write real files and reads them through read_import_labels, which settles the
 * precedence: a tag comes before an acid chunk, and that before the name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media/import_labels.h"
#include "media_fixtures.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using test::be32;
using test::le32;

// Short form that keeps the expectation tables readable.
constexpr std::nullopt_t none = std::nullopt;

// A file name without its extension and the labels expected from it. either stands for
// key_either_mode and guess for bpm_guess; both keep their defaults where a row omits them.
struct NameCase {
  const char* stem;
  std::optional<std::string> key;
  std::optional<std::int64_t> bpm;
  bool either = false;
  std::optional<std::int64_t> guess;
};

TEST(ImportLabels, NameForms) {
  // A stated tempo fills bpm, a bare number just bpm_guess. "Loop 1120bpm" gives nothing because
  // 120 is the end of a longer number. In "Take 05 120" the 05 ends the search without a guess,
  // while the single digit of "Take 5 120" is passed over and 120 is taken. "Loop 120 F#" reads as
  // F♯ major, with either set because the name does not state a mode.
  const std::vector<NameCase> cases = {
      // Stated tempo: two or three digits, at most one separator, "bpm" in any case.
      {"Beat 120bpm", none, 120, false, none},
      {"Beat 120 BPM", none, 120, false, none},
      {"Beat 120-bpm", none, 120, false, none},
      {"Beat 95_Bpm", none, 95, false, none},
      {"Beat 120bpms", none, none, false, none},
      {"Beat 30bpm", none, none, false, none},
      {"Beat 400 bpm", none, none, false, none},
      {"Loop 1.120bpm", none, none, false, none},
      {"Loop 1120bpm", none, none, false, none},
      // Guessed tempo: the first bare number ends the search.
      {"128 Loop", none, none, false, 128},
      {"120", none, none, false, 120},
      {"5", none, none, false, none},
      {"Loop (128)", none, none, false, 128},
      {"Loop_128", none, none, false, 128},
      {"Loop [90]", none, none, false, 90},
      {"Loop 250", none, none, false, none},
      {"Take 05 120", none, none, false, none},
      {"Take 5 120", none, none, false, 120},
      {"Track 1200 x", none, none, false, none},
      // Keys with a mode word (lower case only).
      {"Synth A minor", "A minor", none, false, none},
      {"Synth A Minor", none, none, false, none},
      {"Bb maj", "B♭ major", none, false, none},
      {"Ebminor", "E♭ minor", none, false, none},
      {"Ab_minor_loop", "G♯ minor", none, false, none},
      {"Amaj7 chords", none, none, false, none},
      {"Song in C min 90 bpm", "C minor", 90, false, none},
      // The short minor form after a tight opener.
      {"Pad_F#m", "F♯ minor", none, false, none},
      {"Pad (F#m)", "F♯ minor", none, false, none},
      {"Pad F#m", none, none, false, none},
      {"Pad_D#m", "E♭ minor", none, false, none},
      {"Pad_F#m_92bpm", "F♯ minor", 92, false, none},
      {"Pad_F#m 92bpm", none, 92, false, none},  // a space is no tight closer
      {"Brass (Gm) 85bpm", "G minor", 85, false, none},
      {"Pad_Gma", none, none, false, none},
      // A bare note at the end only counts beside a tempo or a guess.
      {"Loop 120 F#", "F♯ major", none, true, 120},
      {"Kick 140 C", "C major", none, true, 140},
      {"Deep 100bpm E♭", "E♭ major", 100, true, none},
      {"Loop 120 G#", "A♭ major", none, true, 120},
      {"My Song A", none, none, false, none},
      {"Groove 95bpm Cm", none, 95, false, none},
      {"", none, none, false, none},
      {"\xFF\xFE 120bpm (Am)", "A minor", 120, false, none},  // not UTF-8: read lossily
  };
  for (const NameCase& c : cases) {
    // Names the failing row in the output, since all rows share the same four checks.
    SCOPED_TRACE(c.stem);
    const Labels labels = labels_from_name(c.stem);
    EXPECT_EQ(labels.key, c.key);
    EXPECT_EQ(labels.bpm, c.bpm);
    EXPECT_EQ(labels.key_either_mode, c.either);
    EXPECT_EQ(labels.bpm_guess, c.guess);
  }
}

TEST(ImportLabels, KeyTexts) {
  // The case of a lone mode letter decides: "Am" is minor, "AM" is major. A note without a mode is
  // major. Enharmonic notes end up in one spelling per mode: "G#" becomes A♭ major, whereas "A♭
  // minor" becomes G♯ minor. Text left over after the key, as in "Am7", rejects the whole value.
  const std::vector<std::pair<const char*, std::optional<std::string>>> texts = {
      {"Am", "A minor"},
      {" a minor ", "A minor"},
      {"A-min", "A minor"},
      {"A m", "A minor"},
      {"AM", "A major"},
      {"F#m", "F♯ minor"},
      {"F♯m", "F♯ minor"},
      {"Dbmaj", "D♭ major"},
      {"Ebm", "E♭ minor"},
      {"C# min", "C♯ minor"},
      {"Bb Major", "B♭ major"},
      {"E", "E major"},
      {"G#", "A♭ major"},
      {"A♭ minor", "G♯ minor"},
      {"8A", none},
      {"Am7", none},
      {"Hm", none},
      {"", none},
      {"A ", "A major"},
      {"A -", none},
  };
  for (const auto& [text, key] : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_key_text(text), key);
  }
  // The flag selects minor. The note's letter may be in either case, and spellings such as Cb and
  // E# are turned into the plain notes B and F.
  EXPECT_EQ(parse_key_name("F#", false), "F♯ major");
  EXPECT_EQ(parse_key_name("eb", true), "E♭ minor");
  EXPECT_EQ(parse_key_name("Cb", false), "B major");
  EXPECT_EQ(parse_key_name("E#", true), "F minor");
  EXPECT_EQ(parse_key_name("x", true), none);
}

TEST(ImportLabels, Id3TextEncodings) {
  using namespace std::string_literals;
  // The first byte of an ID3 text selects its encoding. The literals need the s suffix to keep
  // zero bytes, and they are split so that a hex escape does not swallow a following letter such
  // as the C of "Caf".
  EXPECT_EQ(id3_text(""), "");
  EXPECT_EQ(id3_text("\x00"
                     "Caf\xE9"s),
            "Café");
  // The text ends at the first zero byte; what follows is dropped.
  EXPECT_EQ(id3_text("\x03"
                     "F\xE2\x99\xAFm\x00junk"s),
            "F♯m");
  // An invalid UTF-8 byte is replaced and the characters around it are kept.
  EXPECT_EQ(id3_text("\x03"
                     "A\xFFm"s),
            "A\uFFFDm");
  // The byte order mark FF FE means little-endian and is not part of the text. FE FF in the next
  // case means big-endian.
  EXPECT_EQ(id3_text("\x01\xFF\xFE"
                     "A\x00m\x00"s),
            "Am");
  EXPECT_EQ(id3_text("\x01\xFE\xFF\x00"
                     "A\x00m"s),
            "Am");
  EXPECT_EQ(id3_text("\x01"
                     "A\x00m\x00"s),
            "Am");  // no mark: little-endian
  EXPECT_EQ(id3_text("\x02\x00"
                     "A\x00m\x00"s),
            "Am");  // no mark: big-endian, odd byte dropped
  EXPECT_EQ(id3_text("\x01\xFF\xFE\x00\xD8"
                     "A\x00"s),
            "\uFFFDA");  // unpaired surrogate
  // A surrogate pair joins into one character: D83C and DF35 give 0x10000 + (0x3C << 10) + 0x335 =
  // 0x1F335.
  EXPECT_EQ(id3_text("\x01\xFF\xFE\x3C\xD8\x35\xDF"s), "\U0001F335");
}

// Spreads the low 28 bits over four bytes of seven bits each, with the top bit clear. 301 becomes
// 00 00 02 2D, where the plain form is 00 00 01 2D. Higher bits are lost, so the value must stay
// below 2^28.
std::string syncsafe(std::uint32_t v) {
  return std::string{static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
                     static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// Text frames (UTF-8 payloads) in the header and size form of an ID3v2 version.
std::string id3_frames(int version,
                       const std::vector<std::pair<std::string, std::string>>& frames) {
  std::string body;
  for (const auto& [id, text] : frames) {
    // The leading byte 3 marks UTF-8 and counts towards the frame size, so 300 characters give a
    // size of 301.
    const std::string payload = "\x03" + text;
    const auto size = static_cast<std::uint32_t>(payload.size());
    // Version 2 has three-letter identifiers, a three-byte size and no flags. Versions 3 and 4
    // have four letters, a four-byte size and two flag bytes, but only version 4 writes the size
    // in syncsafe form.
    if (version == 2) {
      body += id + be32(size).substr(1);
    } else {
      body += id + (version == 4 ? syncsafe(size) : be32(size)) + std::string(2, '\0');
    }
    body += payload;
  }
  return body;
}

// Ten bytes: the mark, version, revision, flags and a size that is syncsafe in each version. The
// size leaves out the header itself.
std::string id3_header(int version, std::size_t body_size) {
  return std::string("ID3") + static_cast<char>(version) + '\0' + '\0' +
         syncsafe(static_cast<std::uint32_t>(body_size));
}

std::string id3_tag(int version, const std::vector<std::pair<std::string, std::string>>& frames) {
  const std::string body = id3_frames(version, frames);
  return id3_header(version, body.size()) + body;
}

TEST(ImportLabels, Id3FramesOfEachVersion) {
  // Read as a plain number, the version 4 size 00 00 02 2D would be 557 instead of 301, and the
  // reader would jump over the tempo and key frames behind it.
  const std::string big(300, 'x');  // its size differs between the plain and syncsafe forms
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const Id3Labels l =
        read_id3_labels(id3_tag(version, {{"TIT2", big}, {"TBPM", " 127.6 "}, {"TKEY", "G#m"}}));
    // The spaces around the number are ignored and 127.6 is rounded to the nearest whole tempo.
    EXPECT_EQ(l.bpm, 128);
    EXPECT_EQ(l.key, "G♯ minor");
  }
  const Id3Labels v2 = read_id3_labels(id3_tag(2, {{"TT2", big}, {"TBP", "90"}, {"TKE", "Dm"}}));
  EXPECT_EQ(v2.bpm, 90);
  EXPECT_EQ(v2.key, "D minor");
  // A four-letter identifier inside a version 2 tag must not yield a tempo.
  EXPECT_EQ(read_id3_labels(id3_tag(2, {{"TBPM", "90"}})).bpm, none);

  // Out-of-range and unreadable values leave room for a later frame; the first
  // accepted one wins.
  const Id3Labels later = read_id3_labels(id3_tag(
      4, {{"TBPM", "20"}, {"TKEY", "8A"}, {"TBPM", "100"}, {"TKEY", "C"}, {"TBPM", "110"}}));
  // 20 is too slow and is passed over, 100 is accepted, and 110 comes too late. The key goes the
  // same way: "8A" is not a key, so "C" is used.
  EXPECT_EQ(later.bpm, 100);
  EXPECT_EQ(later.key, "C major");
  // Rounding comes before the range check: 39.4 gives 39 and 300.5 gives 301, both outside 40 to
  // 300. "nan" and "inf" can parse as numbers, so they have to be refused as well.
  for (const char* text : {"fast", "300.5", "39.4", "nan", "inf", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_id3_labels(id3_tag(4, {{"TBPM", text}})).bpm, none);
  }
  EXPECT_EQ(read_id3_labels(id3_tag(4, {{"TBPM", "+1.2e2"}})).bpm, 120);

  // Padding (a zero identifier) ends the frames.
  const std::string body =
      id3_frames(3, {{"TIT2", "a"}}) + std::string(10, '\0') + id3_frames(3, {{"TBPM", "100"}});
  EXPECT_EQ(read_id3_labels(id3_header(3, body.size()) + body).bpm, none);

  // A frame is cut at the end the tag's size gives, not at the end of the buffer.
  std::string cut = id3_tag(4, {{"TBPM", "1000"}});
  // Byte 9 is the lowest byte of the tag size, here 15, so taking one off needs no borrow. The
  // frame still claims five bytes but four are left: the encoding byte and "100".
  cut[9] = static_cast<char>(cut[9] - 1);
  EXPECT_EQ(read_id3_labels(cut).bpm, 100);

  // Any truncation of a tag reads without going past its bytes.
  const std::string whole = id3_tag(3, {{"TIT2", big}, {"TBPM", "100"}});
  // The labels found are of no interest here. Each prefix is copied into its own string, so a
  // memory checker can notice a read beyond it.
  for (std::size_t n = 0; n < whole.size(); ++n) (void)read_id3_labels(whole.substr(0, n));
}

// The size comes first, is big-endian and includes the eight header bytes. The type must have four
// characters.
std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) +
         std::string(payload);
}

// The data box holds a type code, 0x15 for a big-endian integer, then four locale bytes and the
// tempo in two bytes: 96 is written as 00 60.
std::string tmpo_item(std::uint16_t tempo) {
  return box("tmpo",
             box("data", be32(0x15) + be32(0) +
                             std::string{static_cast<char>(tempo >> 8), static_cast<char>(tempo)}));
}

// A freeform item spells its key in a name box. Both mean and name begin with four version and
// flag bytes; the data box begins with type 1 for UTF-8 text and an empty locale.
std::string freeform_item(std::string_view name, std::string_view text) {
  return box("----", box("mean", std::string(4, '\0') + "com.apple.iTunes") +
                         box("name", std::string(4, '\0') + std::string(name)) +
                         box("data", be32(1) + be32(0) + std::string(text)));
}

// An M4A-like file: ftyp, mdat, then moov with the items (and `moov_padding`
// bytes of a free box in moov after udta).
std::string m4a_bytes(std::string_view items, std::size_t moov_padding = 0) {
  // The meta box has four version and flag bytes before its children, unlike udta and ilst, so a
  // reader has to skip them to find hdlr and ilst.
  const std::string meta =
      box("meta", std::string(4, '\0') + box("hdlr", std::string(25, '\0')) + box("ilst", items));
  std::string moov_payload = box("mvhd", std::string(100, '\0')) + box("udta", meta);
  if (moov_padding) moov_payload += box("free", std::string(moov_padding, '\0'));
  return box("ftyp", "M4A " + std::string(4, '\0')) + box("mdat", std::string(64, '\x55')) +
         box("moov", moov_payload);
}

TEST(ImportLabels, Mp4Items) {
  const std::string file = m4a_bytes(tmpo_item(96) + freeform_item("initialkey", "F#m"));
  TagLabels tags = read_tag_labels("m4a", MemorySource(file));
  EXPECT_EQ(tags.tag_bpm, 96);
  EXPECT_EQ(tags.tag_key, "F♯ minor");
  EXPECT_EQ(read_tag_labels("m4b", MemorySource(file)).tag_bpm, 96);
  // The same bytes under the extension mp4 give nothing: the extension decides whether the boxes
  // are searched.
  EXPECT_EQ(read_tag_labels("mp4", MemorySource(file)).tag_bpm, none);

  // The name item ignores case; later items replace earlier ones; out-of-range tempi do not.
  tags = read_tag_labels(
      "m4a",
      MemorySource(m4a_bytes(tmpo_item(100) + tmpo_item(500) + freeform_item("INITIALKEY", "Am") +
                             freeform_item("initialkey", "Dbmaj") + freeform_item("mood", "Em") +
                             tmpo_item(0) + tmpo_item(120))));
  // 100 is set first, 500 and 0 are out of range and leave it alone, then 120 replaces it. The key
  // goes from Am to Dbmaj, and the item named "mood" is not taken for a key. In ID3 tags, by
  // contrast, the first accepted value wins.
  EXPECT_EQ(tags.tag_bpm, 120);
  EXPECT_EQ(tags.tag_key, "D♭ major");

  // A moov of 8 MiB or more is not read.
  EXPECT_EQ(read_tag_labels("m4a", MemorySource(m4a_bytes(tmpo_item(96), 8u << 20))).tag_bpm, none);
  // Everything in moov besides the padding takes 211 bytes with the headers, so this one ends 189
  // bytes below 8 MiB and is read.
  EXPECT_EQ(
      read_tag_labels("m4a", MemorySource(m4a_bytes(tmpo_item(96), (8u << 20) - 400))).tag_bpm, 96);

  // A 64-bit size before moov, and a moov that runs to the end of the file (size 0).
  const std::string moov = m4a_bytes(tmpo_item(97)).substr(16 + 72);
  // ftyp takes 16 bytes and mdat 72, so the substring above starts at moov. A size field of 1
  // means that the real size follows the type in eight bytes: 56 here, a 16-byte header and 40
  // bytes of payload.
  const std::string large =
      be32(1) + "mdat" + be32(0) + be32(16 + 40) + std::string(40, '\0') + moov;
  EXPECT_EQ(read_tag_labels("m4a", MemorySource(large)).tag_bpm, 97);
  // Swaps the four size bytes of moov for zero and leaves its contents as they were.
  const std::string to_end = be32(0) + moov.substr(4);
  EXPECT_EQ(read_tag_labels("m4a", MemorySource(to_end)).tag_bpm, 97);

  // Every truncation reads without going past its bytes.
  for (std::size_t n = 0; n < file.size(); ++n) {
    (void)read_tag_labels("m4a", MemorySource(std::string_view(file).substr(0, n)));
  }
}

TEST(ImportLabels, SplitMp4Boxes) {
  // A box with nothing but a header is valid. A size of 7 is smaller than the header, so it ends
  // the walk, and the boxes before it are kept.
  const std::string bytes = box("abcd", "xy") + box("efgh", "") + be32(7) + "bad!";
  auto boxes = split_mp4_boxes(bytes);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "abcd");
  EXPECT_EQ(boxes[0].payload, "xy");
  EXPECT_EQ(boxes[1].payload, "");
  // Size 1 announces a 64-bit size, which is zero here, so no box comes out of it.
  EXPECT_EQ(split_mp4_boxes(be32(1) + "big!" + std::string(16, '\0')).size(), 0u);
  // A box that claims 100 bytes where eight exist is left out, not cut to fit.
  EXPECT_EQ(split_mp4_boxes(be32(100) + "long").size(), 0u);
}

TEST(ImportLabels, RiffChunks) {
  const std::string acid = test::riff_chunk("acid", test::acid_payload(90.4f));
  std::string odd = test::riff_chunk("LIST", "abc");  // padded to an even size
  std::string wav = test::wav_bytes(8000, 1, {0, 1, 2}, odd + acid);
  // The identifier is compared without regard to case. The last argument is the smallest payload
  // accepted: the acid payload passes with 24 and is refused with 25 further down.
  EXPECT_EQ(acid_tempo(*read_riff_chunk(MemorySource(wav), "ACID", 24)), 90);
  EXPECT_EQ(read_tag_labels("wav", MemorySource(wav)).acid_bpm, 90);
  EXPECT_EQ(read_tag_labels("wave", MemorySource(wav)).acid_bpm, 90);
  // The acid chunk is looked for under the wave extensions, not under aif, although the bytes are
  // the same.
  EXPECT_EQ(read_tag_labels("aif", MemorySource(wav)).acid_bpm, none);
  EXPECT_EQ(read_riff_chunk(MemorySource(wav), "acid", 25), none);

  // Only the first 64 chunks are visited (fmt and data are two of them).
  std::string junk;
  // With fmt and data before them, these 61 chunks put acid in place 64, the last one visited. One
  // more chunk moves it to 65 and out of reach.
  for (int i = 0; i < 61; ++i) junk += test::riff_chunk("junk", "x");
  EXPECT_EQ(
      read_tag_labels("wav", MemorySource(test::wav_bytes(8000, 1, {0}, junk + acid))).acid_bpm,
      90);
  junk += test::riff_chunk("junk", "x");
  EXPECT_EQ(
      read_tag_labels("wav", MemorySource(test::wav_bytes(8000, 1, {0}, junk + acid))).acid_bpm,
      none);

  // Tempi the chunk cannot mean.
  for (float t : {0.0f, 39.4f, 300.6f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(acid_tempo(test::acid_payload(t)), none) << t;
  }
  // 300.4 rounds down to 300 and is accepted, while 300.6 above rounds to 301 and is not.
  EXPECT_EQ(acid_tempo(test::acid_payload(300.4f)), 300);

  // A FORM file has big-endian chunk sizes.
  const std::string tag = id3_tag(3, {{"TKEY", "Ebm"}});
  // The chunk is tagged "ID3 " in capitals. Its 24 bytes and the 18 of COMM are even, so neither
  // chunk needs a pad byte.
  const std::string id3_chunk = "ID3 " + be32(static_cast<std::uint32_t>(tag.size())) + tag;
  const std::string comm = "COMM" + be32(18) + std::string(18, '\0');
  const std::string body = "AIFF" + comm + id3_chunk;
  const std::string aiff = "FORM" + be32(static_cast<std::uint32_t>(body.size())) + body;
  EXPECT_EQ(read_tag_labels("aiff", MemorySource(aiff)).tag_key, "E♭ minor");
  // The same chunks behind an unknown container mark are not searched, even though the chunk asked
  // for is present.
  EXPECT_EQ(read_riff_chunk(MemorySource("RIFX" + aiff.substr(4)), "id3 ", 10), none);
  for (std::size_t n = 0; n < aiff.size(); ++n) {
    (void)read_tag_labels("aiff", MemorySource(std::string_view(aiff).substr(0, n)));
  }
}

TEST(ImportLabels, DebugText) {
  Labels l;
  l.key = "F♯ minor";
  l.bpm = 96;
  EXPECT_EQ(debug_labels(l),
            "Labels { key: \"F♯ minor\", bpm: 96, key_either_mode: false, bpm_guess: <none> }");
  EXPECT_EQ(debug_labels(labels_from_name("Loop 120 F#")),
            "Labels { key: \"F♯ major\", bpm: <none>, key_either_mode: true, bpm_guess: 120 }");
}

// ---- files ------------------------------------------------------------------

class ImportLabelFiles : public ::testing::Test {
 protected:
  fs::path dir() const { return env_.root(); }
  // Makes 0.2 s of tone. EXPECT is used because ASSERT cannot leave a function that returns a
  // value; the path comes back even after a failure.
  fs::path tone(const std::string& name, const std::vector<std::string>& options) {
    const fs::path p = dir() / name;
    EXPECT_TRUE(test::ffmpeg_tone(p, options, 0.2)) << name;
    return p;
  }

 private:
  test::TempEnv env_;
};

// TBPM after a frame of 300 bytes, in both ID3 versions mutagen writes.
TEST_F(ImportLabelFiles, Mp3TagsBeatTheName) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    // The name states a different tempo and key, so a result taken from it would show. FFmpeg is
    // told to write no ID3 tag, which leaves mutagen's as the one in the file.
    const fs::path mp3 = tone("Loop 120bpm Am " + std::to_string(version) + ".mp3",
                              {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"});
    ASSERT_TRUE(test::mutagen(mp3,
                              "from mutagen.id3 import ID3, TIT2, TBPM, TKEY, APIC\n"
                              "t = ID3()\n"
                              "t.add(TIT2(encoding=3, text='x' * 300))\n"
                              "t.add(TBPM(encoding=3, text='127.6'))\n"
                              "t.add(TKEY(encoding=3, text='G#m'))\n"
                              "t.save(path, v2_version=" +
                                  std::to_string(version) + ")\n"));
    const Labels l = read_import_labels(mp3);
    EXPECT_EQ(l.bpm, 128);
    EXPECT_EQ(l.key, "G♯ minor");
    // The tag states the mode, so the key is not marked as fitting either one.
    EXPECT_FALSE(l.key_either_mode);
  }
  // FFmpeg's own ID3 writer, both versions.
  for (const char* version : {"3", "4"}) {
    // The name holds no tempo here, so 128 can come only from the tag. The 200-character title
    // again makes the two size forms differ.
    const fs::path mp3 = tone(std::string("Beat v") + version + ".mp3",
                              {"-c:a", "libmp3lame", "-id3v2_version", version, "-metadata",
                               "title=" + std::string(200, 't'), "-metadata", "TBPM=127.6"});
    EXPECT_EQ(read_import_labels(mp3).bpm, 128) << version;
  }
}

TEST_F(ImportLabelFiles, WavTagThenAcidThenName) {
  const std::string acid = test::riff_chunk("acid", test::acid_payload(90.0f));
  const fs::path tagged = dir() / "Loop 120bpm.wav";
  test::write_bytes(tagged, test::wav_bytes(8000, 1, test::tone_samples(8000, 1, 800), acid));
  // Read before the tag is added: the same file is used for both steps, so the order of these
  // checks matters.
  EXPECT_EQ(read_import_labels(tagged).bpm, 90);  // acid over the name
  ASSERT_TRUE(test::mutagen(tagged,
                            "from mutagen.wave import WAVE\n"
                            "from mutagen.id3 import TBPM, TKEY\n"
                            "f = WAVE(path)\nf.add_tags()\n"
                            "f.tags.add(TBPM(encoding=3, text='100'))\n"
                            "f.tags.add(TKEY(encoding=3, text='Dm'))\nf.save()\n"));
  const Labels l = read_import_labels(tagged);
  EXPECT_EQ(l.bpm, 100);  // the tag over acid
  EXPECT_EQ(l.key, "D minor");

  const fs::path aiff = tone("Pad 90bpm.aiff", {"-c:a", "pcm_s16be"});
  ASSERT_TRUE(test::mutagen(aiff,
                            "from mutagen.aiff import AIFF\n"
                            "from mutagen.id3 import TBPM\n"
                            "f = AIFF(path)\nf.add_tags()\n"
                            "f.tags.add(TBPM(encoding=3, text='104'))\nf.save()\n"));
  // An AIFF file keeps its ID3 tag in a chunk, and that tag also wins over the 90 in the name.
  EXPECT_EQ(read_import_labels(aiff).bpm, 104);
}

TEST_F(ImportLabelFiles, M4aItems) {
  const fs::path m4a = tone("Loop 120bpm Am.m4a", {"-c:a", "aac"});
  ASSERT_TRUE(test::mutagen(m4a,
                            "from mutagen.mp4 import MP4, MP4FreeForm\n"
                            "f = MP4(path)\nf['tmpo'] = [96]\n"
                            "f['----:com.apple.iTunes:initialkey'] = [MP4FreeForm(b'F#m')]\n"
                            "f.save()\n"));
  const Labels l = read_import_labels(m4a);
  EXPECT_EQ(l.bpm, 96);
  EXPECT_EQ(l.key, "F♯ minor");
  // The faststart option moves moov in front of the audio data, so the items have to be found at
  // either end of the file.
  const fs::path faststart = tone("Fast.m4a", {"-c:a", "aac", "-movflags", "+faststart"});
  ASSERT_TRUE(test::mutagen(faststart,
                            "from mutagen.mp4 import MP4\n"
                            "f = MP4(path)\nf['tmpo'] = [133]\nf.save()\n"));
  EXPECT_EQ(read_import_labels(faststart).bpm, 133);
}

TEST_F(ImportLabelFiles, OtherExtensionsUseTheNameOnly) {
  // An MP3 with a tag, named as FLAC or OGG, or with no extension, is not searched.
  const fs::path mp3 = tone("tagged.mp3", {"-c:a", "libmp3lame", "-metadata", "TBPM=128"});
  // Shows first that the tag is readable under .mp3. The 100 expected from the copies below then
  // means that their tag was not looked at.
  ASSERT_EQ(read_import_labels(mp3).bpm, 128);
  // The dot at the start of the last name marks a hidden file and does not begin an extension.
  for (const char* name : {"Pad 100bpm.flac", "Pad 100bpm.ogg", "Pad 100bpm", ".Pad 100bpm"}) {
    SCOPED_TRACE(name);
    fs::copy_file(mp3, dir() / name);
    EXPECT_EQ(read_import_labels(dir() / name).bpm, 100);
  }
  // A file that cannot be opened still gets the labels its name gives.
  EXPECT_EQ(read_import_labels(dir() / "Loop 100bpm.MP3").bpm, 100);  // missing file
  fs::copy_file(mp3, dir() / "Upper.MP3");
  // Extensions match in either case. The name has no tempo, so 128 must come from the tag.
  EXPECT_EQ(read_import_labels(dir() / "Upper.MP3").bpm, 128);
  // A tag that claims more bytes than the file holds gives nothing.
  test::write_bytes(dir() / "Short 99bpm.mp3", id3_tag(4, {{"TBPM", "128"}}).substr(0, 14));
  // The whole tag is 24 bytes. Cut to 14 it still announces 14 bytes after the header but has
  // four, so the tempo in the name is used.
  EXPECT_EQ(read_import_labels(dir() / "Short 99bpm.mp3").bpm, 99);
}

}  // namespace
}  // namespace zib
