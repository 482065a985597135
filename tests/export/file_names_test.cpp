/*
 * Tests the small pure functions an export uses to name its files and choose its settings: the
 * file stem, note names, temporary paths, format and quality texts, and the playback gain. They
 * are called directly with literal inputs, and no file is touched. The stem cases carry the most
 * rules, since a title has to become a valid file name and must not repeat a key or tempo it
 * already contains.
 */
#include "export/file_names.h"

#include <gtest/gtest.h>

#include "export/export_format.h"
#include "export/gain.h"

namespace zib {
namespace {

Recording clip(std::string title, std::optional<std::string> key = std::nullopt,
               std::optional<std::int64_t> bpm = std::nullopt) {
  Recording rec;
  rec.title = std::move(title);
  rec.key = std::move(key);
  rec.bpm = bpm;
  return rec;
}

TEST(ExportFileStem, TitleKeyAndTempoCases) {
  struct Case {
    Recording rec;
    std::string stem;
  };
  // A key in the title counts whatever its case or spelling, so Gbm matches F♯ minor. A title made
  // of nothing but dots falls back to Clip. Windows device names get a trailing dash, also when
  // followed by a dot as in lpt3.take, but not when followed by a space. The key Bminor lacks its
  // space and is ignored, whereas a tempo of 0 is still written.
  const Case cases[] = {
      {clip("Clip 3", "F♯ minor", 120), "Clip 3 - F#min 120 bpm"},
      {clip("Groove in Gbm", "F♯ minor", 98), "Groove in Gbm - 98 bpm"},
      {clip("Hook cmaj", "C major"), "Hook cmaj"},
      {clip("Beat in C", "C major", 90), "Beat in C - 90 bpm"},
      {clip("Loop 128 BPM", std::nullopt, 128), "Loop 128 BPM"},
      {clip("AC/DC: live?"), "AC-DC- live-"},
      {clip("..."), "Clip"},
      {clip(" .hidden"), "hidden"},
      {clip("con"), "con-"},
      {clip("lpt3.take"), "lpt3.take-"},
      {clip("COM1 take"), "COM1 take"},
      {clip("Pad", "Bminor"), "Pad"},
      {clip("Pad", std::nullopt, 0), "Pad - 0 bpm"},
      {clip("Riff", "B♭ major", 100), "Riff - Bbmaj 100 bpm"},
      {clip("Tab\there <x>|*\"\x7f"), "Tab-here -x-----"},
      {clip("Ends with dots and spaces. . "), "Ends with dots and spaces"},
      {clip("Über Ärger", "A minor"), "Über Ärger - Amin"},
      {clip("Gesang in ÄM", "A minor"), "Gesang in ÄM - Amin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(export_file_stem(c.rec), c.stem) << c.rec.title;
  }
}

TEST(ExportFileStem, LongTitlesAreCutWholeCharactersAndKeepTheSuffix) {
  // One unit takes one byte, the other three, so a cut at a fixed byte count could split the euro
  // sign.
  for (const std::string unit : {"a", "€"}) {
    std::string title;
    for (int i = 0; i < 300; ++i) title += unit;
    const std::string stem = export_file_stem(clip(title, "F♯ minor", 120));
    EXPECT_LE(stem.size(), kMaxExportStemBytes);
    EXPECT_TRUE(stem.ends_with(" - F#min 120 bpm")) << stem;
    const std::string kept = stem.substr(0, stem.size() - std::string(" - F#min 120 bpm").size());
    // A remainder would mean that part of a character was left at the cut.
    EXPECT_EQ(kept.size() % unit.size(), 0u);
    EXPECT_EQ(kept.find_first_not_of(unit == "a" ? "a" : "\xE2\x82\xAC"), std::string::npos);
    // The title must also not be cut further than needed: less than one more unit would have
    // fitted.
    EXPECT_GT(stem.size(), kMaxExportStemBytes - unit.size());
  }
}

TEST(NotePitchClass, LetterThenAccidentals) {
  EXPECT_EQ(note_pitch_class("C♯"), 1);
  EXPECT_EQ(note_pitch_class("Bb"), 10);
  // The result wraps within 0 to 11: C is 0, and a flat gives -1, which becomes 11. In the same
  // way B## is 11 + 2 = 13, which becomes 1.
  EXPECT_EQ(note_pitch_class("Cb"), 11);
  EXPECT_EQ(note_pitch_class("A"), 9);
  EXPECT_EQ(note_pitch_class("F#x"), 6);  // stray characters are ignored
  EXPECT_EQ(note_pitch_class("B##"), 1);
  EXPECT_EQ(note_pitch_class("c"), std::nullopt);
  EXPECT_EQ(note_pitch_class("H"), std::nullopt);
  EXPECT_EQ(note_pitch_class(""), std::nullopt);
}

TEST(TemporaryPath, ReplacesTheExtensionOfTheName) {
  EXPECT_EQ(temporary_path("/x/Song - Cmaj 120 bpm.wav", "partial"),
            "/x/Song - Cmaj 120 bpm.partial");
  EXPECT_EQ(temporary_path("/x/Song - Cmaj 120 bpm.mp3", "partial.mp3"),
            "/x/Song - Cmaj 120 bpm.partial.mp3");
  // Only the part after the last dot is replaced, so a.b stays whole.
  EXPECT_EQ(temporary_path("/x/a.b.m4a", "tempo.m4a"), "/x/a.b.tempo.m4a");
  // A name that starts with its only dot has no extension, so the new one is appended.
  EXPECT_EQ(temporary_path("/x/.wav", "partial"), "/x/.wav.partial");
  EXPECT_EQ(temporary_path("/x/Clip", "partial"), "/x/Clip.partial");
}

TEST(ExportSettings, FormatAndQualityTexts) {
  EXPECT_EQ(export_format_from_text("mp3"), ExportFormat::Mp3);
  EXPECT_EQ(export_format_from_text("aiff"), ExportFormat::Aiff);
  EXPECT_EQ(export_format_from_text("m4a"), ExportFormat::M4a);
  // Unknown texts fall back to WAV, and the match is case-sensitive, so MP3 in capitals does too.
  EXPECT_EQ(export_format_from_text("flac"), ExportFormat::Wav);
  EXPECT_EQ(export_format_from_text("MP3"), ExportFormat::Wav);
  EXPECT_EQ(export_extension(ExportFormat::Aiff), "aif");
  EXPECT_TRUE(is_studio_quality("studio"));
  EXPECT_FALSE(is_studio_quality("Studio"));
}

TEST(PlaybackGain, RaisesQuietClipsToMinusOneDecibel) {
  // The target peak is 10^(-1/20), about 0.8913, and 0.8913 / 0.5 is about 1.7825.
  EXPECT_EQ(playback_gain(0.5, true), static_cast<float>(1.7825018762674912));
  // 0.8913 / 0.01 would be about 89, so the gain stops at its limit of 10^(24/20), or 24 dB.
  EXPECT_EQ(playback_gain(0.01, true), static_cast<float>(15.848931924611133));
  // 0.9 is already above the target, and clips are never turned down. Near silence, a missing peak
  // and NaN also leave the gain at 1.
  EXPECT_EQ(playback_gain(0.9, true), 1.0f);
  EXPECT_EQ(playback_gain(1e-7, true), 1.0f);
  EXPECT_EQ(playback_gain(std::nullopt, true), 1.0f);
  EXPECT_EQ(playback_gain(std::numeric_limits<double>::quiet_NaN(), true), 1.0f);
  EXPECT_EQ(playback_gain(0.5, false), 1.0f);
}

}  // namespace
}  // namespace zib
