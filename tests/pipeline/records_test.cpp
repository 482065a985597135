// The records and exchanges with the analysis helpers: the written forms and
// the reader's rules.
#include <gtest/gtest.h>

#include "analysis/records.h"

namespace zib {
namespace {

TEST(PipelineRecords, AnalysisIsWrittenInItsFixedForm) {
  // Empty optionals leave their keys out, while the chord list and the version are written even
  // for an empty analysis.
  EXPECT_EQ(write_analysis_json({}), R"({"chords":[],"analysisVersion":26})");
  Analysis a;
  a.key = "F♯ minor";
  a.key_alt = "A major";
  a.bpm = 120;
  a.bpm_alt = 60;
  // A whole-numbered float keeps its ".0" in the text, which sets it apart from the integer bpm.
  a.tempo = 120.0;
  a.tempo_alt = 60.25;
  a.first_beat = 0.5;
  // A value that is present but not finite becomes null; its key stays, unlike that of an empty
  // optional. The zero phase below is likewise written, not taken as absent.
  a.first_beat_alt = std::numeric_limits<double>::infinity();
  a.bar_phase = 3;
  a.bar_phase_alt = 0;
  a.chords.push_back({{"F♯m", 0.0, 2.0}, std::vector<std::int64_t>{42, 57, 61}});
  a.chords.push_back({{"D", 2.0, 4.5}, std::nullopt});
  EXPECT_EQ(write_analysis_json(a),
            R"({"key":"F♯ minor","keyAlt":"A major","bpm":120,"bpmAlt":60,"tempo":120.0,)"
            R"("tempoAlt":60.25,"firstBeat":0.5,"firstBeatAlt":null,"barPhase":3,"barPhaseAlt":0,)"
            R"("chords":[{"name":"F♯m","start":0.0,"end":2.0,"voicing":[42,57,61]},)"
            R"({"name":"D","start":2.0,"end":4.5}],"analysisVersion":26})");
  // Read back (the non-finite float became null, which reads as absent).
  auto back = read_analysis_reply(write_analysis_json(a));
  // Two layers are checked: the outer result says the text was readable, the inner optional says
  // it held an analysis and not a bare null.
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().text);
  EXPECT_EQ((*back)->key, a.key);
  EXPECT_EQ((*back)->tempo_alt, 60.25);
  EXPECT_FALSE((*back)->first_beat_alt);
  ASSERT_EQ((*back)->chords.size(), 2u);
  EXPECT_EQ((*back)->chords[0].voicing, a.chords[0].voicing);
  EXPECT_FALSE((*back)->chords[1].voicing);
}

// The chords and the version are required, a repeated key is refused and an unknown one is
// skipped, so a reply of version 27 with new fields still reads. Space around the value is
// allowed, other text after it is not. Integer fields refuse 120.0, 1e2 and 9223372036854775808,
// which is one above the largest signed 64-bit value; float fields accept a plain 120.
TEST(PipelineRecords, ReplyReaderRules) {
  struct Case {
    const char* text;
    bool ok;
    bool null = false;
  } cases[] = {
      {" \n null \t", true, true},
      {"null x", false},
      {"nul", false},
      {"", false},
      {R"({"chords":[],"analysisVersion":26})", true},
      {R"({"chords":[],"analysisVersion":26} {})", false},
      {R"({"key":"C major","chords":[]})", false},
      {R"({"key":"C major","analysisVersion":26})", false},
      {R"({"bpm":120.0,"chords":[],"analysisVersion":26})", false},
      {R"({"bpm":1e2,"chords":[],"analysisVersion":26})", false},
      {R"({"bpm":9223372036854775808,"chords":[],"analysisVersion":26})", false},
      {R"({"tempo":120,"bpm":null,"chords":[],"analysisVersion":26})", true},
      {R"({"chords":[],"chords":[],"analysisVersion":26})", false},
      {R"({"future":{"a":[1]},"chords":[],"analysisVersion":27})", true},
      {R"({"chords":[{"name":"C","start":0,"end":1,"voicing":null}],"analysisVersion":26})", true},
      {R"({"chords":[{"name":"C","start":0}],"analysisVersion":26})", false},
      {R"({"chords":[{"start":0,"end":1}],"analysisVersion":26})", false},
      {R"({"chords":[{"name":"C","start":0,"end":1,"voicing":[1.5]}],"analysisVersion":26})",
       false},
      {R"({"chords":[],"analysisVersion":26)", false},
  };
  for (const auto& c : cases) {
    auto r = read_analysis_reply(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (r) {
      // Checked just for readable replies: a bare null succeeds with an empty optional, and must
      // not be confused with a failure.
      EXPECT_EQ(!r->has_value(), c.null) << c.text;
    }
  }
  auto t = read_analysis_reply(R"({"tempo":120,"chords":[],"analysisVersion":26})");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->tempo, 120.0);
  EXPECT_FALSE((*t)->bpm);
  // The stray x comes after the newline, so the error has to count lines and name the second.
  auto bad = read_analysis_reply("{\"chords\":[],\n  x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("line 2"), std::string::npos) << bad.error().text;
}

TEST(PipelineRecords, JobReadsInBothOrdersAndAsAnArray) {
  Recording rec;
  rec.id = "abc";
  rec.title = "Song";
  rec.duration = 12.5;
  rec.master_file = "abc.caf";
  // The two bytes C3 A9 are valid UTF-8 and must reach the job unescaped. The byte FF below cannot
  // occur in UTF-8, so that path is refused instead of being written as broken JSON.
  auto job = write_job_json(rec, "/tmp/R\xC3\xA9/abc.caf");
  ASSERT_TRUE(job);
  // The expected record text comes from the clip writer itself, so this test fixes the wrapping
  // around the record, not the record's own form.
  std::string clip;
  write_clip_json(rec, clip);
  EXPECT_EQ(*job, "{\"recording\":" + clip + ",\"master\":\"/tmp/R\xC3\xA9/abc.caf\"}");
  EXPECT_FALSE(write_job_json(rec, "/tmp/\xFF.caf"));

  // Object keys may come in either order with unknown ones between them; the array form goes by
  // position, record first and path second.
  for (std::string text :
       {*job, "{ \"master\" : \"/m.caf\", \"other\": 1, \"recording\": " + clip + " }\n",
        "[" + clip + ",\"/m.caf\"]"}) {
    auto r = read_job_json(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text;
    EXPECT_EQ(r->recording.id, "abc");
    EXPECT_EQ(r->recording.duration, 12.5);
  }
  // The texts break different rules: a missing or repeated key, a path that is not a string, text
  // after the end, an array too short or too long, empty input, and a record with no fields.
  for (std::string text :
       std::vector<std::string>{"{\"recording\":" + clip + "}", "{\"master\":\"/m\"}",
                                "{\"recording\":" + clip + ",\"master\":3}",
                                "{\"recording\":" + clip + ",\"master\":\"a\",\"master\":\"b\"}",
                                *job + "x", "[" + clip + "]", "[" + clip + ",\"a\",\"b\"]", "",
                                "{\"recording\":{},\"master\":\"a\"}"}) {
    EXPECT_FALSE(read_job_json(text)) << text;
  }
}

TEST(PipelineRecords, LiveGuessLinesAndBlocks) {
  // A missing half is written as null, so the line has two elements whatever is known, and it ends
  // in a newline that the reader accepts below.
  EXPECT_EQ(write_live_guess({98, std::nullopt}), "[98,null]\n");
  EXPECT_EQ(write_live_guess({}), "[null,null]\n");
  EXPECT_EQ(write_live_guess({-3, "F♯ minor"}), "[-3,\"F♯ minor\"]\n");
  for (LiveGuess g : {LiveGuess{98, std::nullopt}, LiveGuess{}, LiveGuess{-3, "A minor"}}) {
    auto r = read_live_guess(write_live_guess(g));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, g);
  }
  // The last text has an integer too large for 64 bits, which must be an error and not a clamped
  // number.
  for (const char* bad : {"", "[1]", "[1,null,2]", "[1.5,null]", "[null,3]", "[1,null]x", "{}",
                          "[99999999999999999999,null]"}) {
    EXPECT_FALSE(read_live_guess(bad)) << bad;
  }

  std::vector<float> samples(40000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) * 0.5f;
  std::vector<std::byte> sent;
  std::vector<std::size_t> pieces;
  ASSERT_TRUE(write_live_block(
      [&](std::span<const std::byte> b) {
        sent.insert(sent.end(), b.begin(), b.end());
        pieces.push_back(b.size());
        return true;
      },
      48000.0, 12.5, samples));
  // The header goes out first as its own 24-byte piece, then the samples in pieces of at most
  // 16384 floats: 40000 = 16384 + 16384 + 7232, at four bytes each.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{24, 16384 * 4, 16384 * 4, 7232 * 4}));
  auto h = decode_live_block_header(std::span(sent).first<kLiveBlockHeaderBytes>());
  EXPECT_EQ(h.rate, 48000.0);
  EXPECT_EQ(h.seconds, 12.5);
  EXPECT_EQ(h.samples, 40000u);
  // 48000.0 as little-endian bits.
  EXPECT_EQ(sent[7], std::byte{0x40});
  // The sample count starts at byte 16, low byte first: 40000 is 0x9C40, so 0x40 comes before
  // 0x9C.
  EXPECT_EQ(sent[16], std::byte{0x40});
  EXPECT_EQ(sent[17], std::byte{0x9C});
  // The sink takes the header and refuses the first samples. The writer must stop there and report
  // failure, so two calls are made and not the four of a full block.
  int calls = 0;
  EXPECT_FALSE(write_live_block([&](auto) { return ++calls < 2; }, 1.0, 1.0, samples));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zib
