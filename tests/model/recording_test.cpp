#include "model/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "model/library.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

constexpr const char* required_only =
    R"({"id":"X","title":"T","createdAt":"2024-03-05T10:20:30Z","duration":60,"micUsed":false,)"
    R"("silenceStart":0,"silenceEnd":0,"inF":0,"outF":1,"masterFile":"X.caf")";

std::string with(std::string_view extra_members) {
  return std::string(required_only) + std::string(extra_members) + "}";
}

std::string normalized(std::string_view text) {
  auto rec = parse_recording_text(text);
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().text);
  std::string out;
  if (rec) write_clip_json(*rec, out);
  return out;
}

std::string error_of(std::string_view text) {
  auto rec = parse_recording_text(text);
  EXPECT_FALSE(rec) << text;
  return rec ? "" : rec.error().text;
}

TEST(Recording, RequiredMembersOnlyGainDefaults) {
  auto rec = parse_recording_text(with(""));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->source_name, "All audio");
  EXPECT_FALSE(rec->input_only);
  EXPECT_FALSE(rec->analyzed);
  EXPECT_EQ(rec->crop_start, 0.0);
  EXPECT_FALSE(rec->bpm || rec->key || rec->peaks_file || rec->master_peak || rec->mic_name);
  // Defaults that equal "absent" vanish again; an integer duration becomes a float.
  EXPECT_EQ(normalized(with(R"(,"inputOnly":false,"cropStart":0,"bpm":null,"peaksFile":null)")),
            R"({"id":"X","title":"T","createdAt":"2024-03-05T10:20:30Z","duration":60.0,)"
            R"("sourceName":"All audio","micUsed":false,"silenceStart":0.0,"silenceEnd":0.0,)"
            R"("inF":0.0,"outF":1.0,"analyzed":false,"masterFile":"X.caf"})");
}

TEST(Recording, UnknownMembersRoundTripByteIdentical) {
  const std::string unknown =
      R"(,"zeta":1,"alpha":[1,2],"n":null,"nested":{"b":[{"y":1e+16,"x":0.00001}],"a":100000.0},)"
      R"("neg":-0.0,"big":18446744073709551615,"small":-9223372036854775808,"tempo":120.5)";
  std::string text = normalized(with(unknown));
  EXPECT_EQ(text.substr(text.find(R"("masterFile")")),
            R"("masterFile":"X.caf","alpha":[1,2],"big":18446744073709551615,"n":null,)"
            R"("neg":-0.0,"nested":{"a":100000.0,"b":[{"x":0.00001,"y":1e+16}]},)"
            R"("small":-9223372036854775808,"tempo":120.5,"zeta":1})");
  // Written again, nothing changes.
  EXPECT_EQ(normalized(text), text);
}

TEST(Recording, FixedMembersInOrderWhenAllPresent) {
  Recording rec;
  rec.id = "I";
  rec.title = "Clip 1";
  rec.created_at = "2024-01-01T00:00:00Z";
  rec.duration = 1.5;
  rec.source_bundle_id = "/usr/bin/app";
  rec.mic_used = true;
  rec.mic_name = "Mic";
  rec.input_only = true;
  rec.key = "C major";
  rec.key_alt = "A minor";
  rec.bpm = 120;
  rec.bpm_alt = 60;
  rec.analyzed = true;
  rec.crop_start = 0.25;
  rec.master_file = "I.caf";
  rec.peaks_file = "I.peaks";
  rec.master_peak = 0.5;
  std::string out;
  write_clip_json(rec, out);
  EXPECT_EQ(out,
            R"({"id":"I","title":"Clip 1","createdAt":"2024-01-01T00:00:00Z","duration":1.5,)"
            R"("sourceName":"All audio","sourceBundleID":"/usr/bin/app","micUsed":true,)"
            R"("micName":"Mic","inputOnly":true,"silenceStart":0.0,"silenceEnd":0.0,"inF":0.0,)"
            R"("outF":1.0,"key":"C major","keyAlt":"A minor","bpm":120,"bpmAlt":60,)"
            R"("analyzed":true,"cropStart":0.25,"masterFile":"I.caf","peaksFile":"I.peaks",)"
            R"("masterPeak":0.5})");
  auto back = parse_recording_text(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(clip_to_value(*back), clip_to_value(rec));
}

TEST(Recording, ErrorsNameTheFieldAndPosition) {
  // Each error points at the last occurrence of `at` in the text (1-based column);
  // an empty `at` means the end of the text.
  struct Case {
    std::string text;
    std::string message;
    std::string at;
  } cases[] = {
      {R"({"id":"X","title":"T"})", "missing field `createdAt`", ""},
      {with(R"(,"title":"U")"), "duplicate field `title`", R"("title":"U")"},
      {with(R"(,"bpm":120.0)"), "invalid type: floating point `120.0`, expected i64", "120.0"},
      {with(R"(,"bpm":1.2e2)"), "invalid type: floating point `120.0`, expected i64", "1.2e2"},
      {with(R"(,"bpm":99999999999999999999)"),
       "invalid value: integer `99999999999999999999`, expected i64", "99999999999999999999"},
      {with(R"(,"bpm":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {R"("x")", "invalid type: string \"x\", expected struct Recording", "\"x"},
      {"\n  [1]", "invalid type: sequence, expected struct Recording", "[1]"},
      {with(R"(,"micName":3)"), "invalid type: integer `3`, expected a string", "3}"},
      {with(R"(,"analyzed":null)"), "invalid type: null, expected a boolean", "null"},
      {R"({"id":null})", "invalid type: null, expected a string", "null"},
      {std::string(required_only) + ",}", "trailing comma", "}"},
  };
  for (const auto& c : cases) {
    std::size_t at = c.text.rfind(c.at);
    std::size_t line_start = c.text.rfind('\n', at);
    std::size_t line = 1 + std::count(c.text.begin(), c.text.begin() + at, '\n');
    std::size_t column = at - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    EXPECT_EQ(error_of(c.text),
              c.message + " at line " + std::to_string(line) + " column " + std::to_string(column))
        << c.text;
  }
  // Nesting is limited inside unknown members too.
  std::string deep = with(R"(,"deep":)" + std::string(128, '[') + std::string(128, ']'));
  EXPECT_NE(error_of(deep).find("recursion limit exceeded at line 1 column "), std::string::npos);
  std::string ok = with(R"(,"deep":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(parse_recording_text(ok));
}

TEST(Recording, RepeatedUnknownMemberKeepsLaterValue) {
  auto rec = parse_recording_text(with(R"(,"zeta":1,"zeta":2.5,"tempo":1,"tempo":2.5)"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->extra.at("zeta"), json::Value(2.5));
  EXPECT_EQ(rec->tempo_bpm, 2.5);
  // Nothing of the first tempo is left to write back.
  EXPECT_EQ(normalized(with(R"(,"tempo":1,"tempo":2.5)")), normalized(with(R"(,"tempo":2.5)")));
}

TEST(Recording, AnalysisMemberNotFiniteIsWrittenAsNull) {
  auto rec = parse_recording_text(with(""));
  ASSERT_TRUE(rec);
  rec->tempo_bpm = std::numeric_limits<double>::quiet_NaN();
  rec->chords = {{ChordSpan{"C", std::numeric_limits<double>::infinity(), 1.0}, std::nullopt}};
  std::string text;
  write_clip_json(*rec, text);
  EXPECT_TRUE(text.ends_with(R"("chords":[{"end":1.0,"name":"C","start":null}],"tempo":null})"))
      << text;
}

TEST(Recording, ReaderStandsAfterTheRecord) {
  std::string text = "[" + with("") + " , 7]";
  json::Reader r(text);
  ASSERT_TRUE(r.begin_array("a sequence"));
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(parse_recording(r));
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(r.read_value()->as_int64(), 7);
  EXPECT_FALSE(*r.next_element());
}

TEST(Recording, NonFiniteNumbersNeverMakeTheRecordUnreadable) {
  auto rec = parse_recording_text(with(""));
  ASSERT_TRUE(rec);
  const double inf = std::numeric_limits<double>::infinity();
  rec->master_peak = inf;
  rec->duration = std::nan("");
  rec->out_f = -inf;
  rec->crop_start = inf;
  std::string out;
  write_clip_json(*rec, out);
  EXPECT_NE(out.find(R"("masterPeak":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("duration":0.0)"), std::string::npos);
  EXPECT_NE(out.find(R"("outF":1.0)"), std::string::npos);
  EXPECT_EQ(out.find("cropStart"), std::string::npos);
  auto back = parse_recording_text(out);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_FALSE(back->master_peak);
}

TEST(Recording, ValueFormTellsIntegersFromFloats) {
  auto a = parse_recording_text(with(R"(,"x":1)"));
  auto b = parse_recording_text(with(R"(,"x":1.0)"));
  auto c = parse_recording_text(with(R"(,"x":1)"));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(clip_to_value(*a), clip_to_value(*b));
  EXPECT_EQ(clip_to_value(*a), clip_to_value(*c));
  const json::Value v = clip_to_value(*a);
  EXPECT_EQ(*v.find("sourceName"), json::Value("All audio"));
  EXPECT_EQ(v.find("cropStart"), nullptr);
}

TEST(Recording, ChordSpansSkipBadElements) {
  auto rec = parse_recording_text(
      with(R"(,"chords":[5,{"name":"C","start":0,"end":2},{"name":"F","start":"2","end":4},)"
           R"({"name":"G","start":4,"end":6,"voicing":[1]},{"start":1,"end":2}])"));
  ASSERT_TRUE(rec);
  auto spans = clip_chords(*rec);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "C");
  EXPECT_EQ(spans[0].start, 0.0);
  EXPECT_EQ(spans[0].end, 2.0);
  EXPECT_EQ(spans[1].name, "G");
  EXPECT_EQ(spans[1].start, 4.0);
  EXPECT_EQ(spans[1].end, 6.0);
  set_clip_extra(*rec, "chords", json::Value("not an array"));
  EXPECT_TRUE(clip_chords(*rec).empty());
}

// Chords come straight from the text when written as this program writes them,
// and through general values otherwise; both must read and write back the same.
TEST(Recording, ChordsInEveryFormReadAndWriteBackAsTheyWere) {
  struct Case {
    const char* chords;
    std::vector<ChordSpan> spans;
  } cases[] = {
      {R"([{"end":2.5,"name":"C","start":0.0},{"end":4.0,"name":"Am","start":2.5}])",
       {{"C", 0.0, 2.5}, {"Am", 2.5, 4.0}}},
      {R"([{"end":2.5,"name":"C","start":0.0,"voicing":[48,-3,9223372036854775807]}])",
       {{"C", 0.0, 2.5}}},
      {R"([])", {}},
      // Integer times, another member, a note beyond the signed range, an escaped
      // name, members out of order: each leaves the written form.
      {R"([{"end":2,"name":"C","start":0}])", {{"C", 0.0, 2.0}}},
      {R"([{"end":2.5,"name":"C","start":0.0,"x":1}])", {{"C", 0.0, 2.5}}},
      {R"([{"end":2.5,"name":"C","start":0.0,"voicing":[18446744073709551615]}])",
       {{"C", 0.0, 2.5}}},
      {R"([{"end":2.5,"name":"C\u266f","start":0.0}])", {{"C\u266f", 0.0, 2.5}}},
      {R"([{"name":"C","start":0.0,"end":2.5}])", {{"C", 0.0, 2.5}}},
      {R"([{"end":2.5,"name":"C","start":0.0},7])", {{"C", 0.0, 2.5}}},
  };
  for (const Case& c : cases) {
    const std::string text = with(std::string(R"(,"chords":)") + c.chords);
    auto rec = parse_recording_text(text);
    ASSERT_TRUE(rec) << c.chords;
    EXPECT_EQ(clip_chords(*rec), c.spans) << c.chords;
    const std::string written = normalized(text);
    EXPECT_EQ(normalized(written), written) << c.chords;
  }
  // The first three are this program's own form: written back byte for byte.
  for (const Case& c : std::span(cases, 3)) {
    const std::string written = normalized(with(std::string(R"(,"chords":)") + c.chords));
    EXPECT_NE(written.find(std::string(R"("chords":)") + c.chords), std::string::npos) << written;
  }
  // A repeated "chords" keeps the later one, in either form.
  auto rec = parse_recording_text(with(
      R"(,"chords":[{"end":2,"name":"C","start":0}],"chords":[{"end":1.5,"name":"F","start":0.5}])"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(clip_chords(*rec), (std::vector<ChordSpan>{{"F", 0.5, 1.5}}));
  // Errors inside the chords are those of the general reader.
  EXPECT_EQ(error_of(with(R"(,"chords":[{"end":2.5,"name":"C","start":0.0},])")),
            "trailing comma at line 1 column 203");
  EXPECT_EQ(error_of(with(R"(,"chords":[{"end":2.5,"name":"C","start":1e999}])")),
            "number out of range at line 1 column 198");
}

// Member names are found by one probe of a hashed table: a name that differs
// from a known one only in a byte the hash does not look at is still unknown.
TEST(Recording, NamesNearKnownOnesStayUnknown) {
  for (std::string name : {"title", "createdAt", "cropStart", "sourceBundleID", "masterPeak",
                           "analysisVersion", "barPhaseAlt", "chords", "tempoAlt", "keyPicked"}) {
    name[1] = '~';
    auto rec = parse_recording_text(with(",\"" + name + "\":\"v\""));
    ASSERT_TRUE(rec) << name;
    ASSERT_EQ(rec->extra.count(name), 1u) << name;
    EXPECT_EQ(rec->extra.at(name), json::Value("v")) << name;
    EXPECT_EQ(rec->title, "T") << name;
    EXPECT_FALSE(rec->analysis_version || rec->chords || rec->tempo_alt_bpm) << name;
  }
}

// Many clips in a row, pretty-printed as the library is saved: chords of every
// count (gathered in a buffer shared from clip to clip), numbers of every size,
// one clip with chords in a form of its own. Reading and writing again gives the
// same text, so every value was read exactly.
TEST(Recording, LibraryReadsBackToTheSameText) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> seconds(0.0, 4000.0);
  std::vector<Recording> clips;
  for (int i = 0; i < 200; ++i) {
    Recording rec;
    rec.id = "clip-" + std::to_string(i) + "-0123456789abcdef";
    rec.title = i % 7 ? "Clip " + std::to_string(i) : "Caf\u00e9 \"live\"\n";
    rec.created_at = "2024-03-05T10:20:30Z";
    rec.duration = seconds(random);
    rec.silence_start = std::ldexp(seconds(random), -static_cast<int>(random() % 60));
    rec.out_f = 1.0 - std::ldexp(1.0, -static_cast<int>(random() % 53));
    rec.bpm = static_cast<std::int64_t>(random() % 300);
    rec.master_file = rec.id + ".caf";
    rec.master_peak = i % 3 ? std::optional<double>(seconds(random) * 1e-300) : std::nullopt;
    std::vector<VoicedChordSpan> chords;
    for (std::uint64_t c = 0, n = random() % 9; c < n; ++c) {
      const double start = seconds(random);
      chords.push_back({ChordSpan{c % 2 ? "Am" : "F#m7", start, start + seconds(random) / 7},
                        c % 3 ? std::nullopt : std::optional<std::vector<std::int64_t>>({48, 52})});
    }
    if (i % 5) rec.chords = std::move(chords);
    rec.tempo_bpm = seconds(random) / 3;
    rec.bar_phase_beats = static_cast<std::int64_t>(random() % 4);
    rec.analysis_version = 26;
    clips.push_back(std::move(rec));
  }
  set_clip_extra(
      clips[3], "chords",
      json::parse(R"([{"name":"C","start":0,"end":2},{"end":3.5,"name":"G","start":2.0}])")
          .value());
  const std::string text = library_json_text(clips);
  json::Reader r(text);
  ASSERT_TRUE(r.begin_array("a sequence"));
  std::vector<Recording> back;
  while (*r.next_element()) {
    auto rec = parse_recording(r);
    ASSERT_TRUE(rec) << rec.error().text;
    back.push_back(std::move(*rec));
  }
  ASSERT_EQ(back.size(), clips.size());
  EXPECT_EQ(library_json_text(back), text);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clip_chords(back[i]), clip_chords(clips[i])) << i;
    EXPECT_EQ(back[i].duration, clips[i].duration) << i;
  }
}

TEST(Recording, SetClipExtra) {
  auto rec = parse_recording_text(with(R"(,"n":null)"));
  ASSERT_TRUE(rec);
  std::string before;
  write_clip_json(*rec, before);
  EXPECT_NE(before.find(R"("n":null)"), std::string::npos);  // kept as read
  set_clip_extra(*rec, "absent", json::Value(nullptr));
  set_clip_extra(*rec, "absent2", std::nullopt);
  std::string after;
  write_clip_json(*rec, after);
  EXPECT_EQ(after, before);
  set_clip_extra(*rec, "k", json::Value(1));
  set_clip_extra(*rec, "k", json::Value(2));
  EXPECT_EQ(rec->extra.count("k"), 1u);
  EXPECT_EQ(rec->extra.at("k"), json::Value(2));
  set_clip_extra(*rec, "n", json::Value(nullptr));
  EXPECT_EQ(rec->extra.count("n"), 0u);
}

TEST(Recording, FileNamesMustBeBare) {
  test::TempEnv env;
  Recording rec;
  rec.master_file = "A.caf";
  EXPECT_EQ(master_path(rec), recordings_dir() / "A.caf");
  EXPECT_FALSE(peaks_path(rec));
  rec.peaks_file = "A.peaks";
  EXPECT_EQ(peaks_path(rec), peaks_dir() / "A.peaks");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.caf", "/etc/passwd",
                                                         "a/b", std::string("a\0b", 3)}) {
    rec.master_file = bad;
    rec.peaks_file = bad;
    EXPECT_FALSE(master_path(rec)) << bad;
    EXPECT_FALSE(peaks_path(rec)) << bad;
  }
}

}  // namespace
}  // namespace zib
