/*
 * Tests how a single clip record is read from JSON and written back. Members with typed fields,
 * unknown extras and the analysis values must survive the trip, and errors must give the right
 * field and position. Reading has two routes: a quick walk for text in the form the program itself
 * writes, and a general reading for everything else. The later tests run both on the same text and
 * demand equal records, equal end positions or equal error messages. Small helpers build the texts
 * by adding members to a shared beginning, or by taking a written record apart and joining it
 * again.
 */
#include "model/recording.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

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

// The object is left open on purpose, so a test can append members, a stray comma or the closing
// brace.
constexpr const char* required_only =
    R"({"id":"X","title":"T","createdAt":"2024-03-05T10:20:30Z","duration":60,"micUsed":false,)"
    R"("silenceStart":0,"silenceEnd":0,"inF":0,"outF":1,"masterFile":"X.caf")";

// The added text must be empty or begin with a comma, because the shared part ends right after a
// value.
std::string with(std::string_view extra_members) {
  return std::string(required_only) + std::string(extra_members) + "}";
}

// Reads a record and writes it again in compact form. A failed read is reported and gives an empty
// string, so the caller's comparison still runs.
std::string normalized(std::string_view text) {
  auto rec = parse_recording_text(text);
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().text);
  std::string out;
  if (rec) write_clip_json(*rec, out);
  return out;
}

// The reverse of normalized: reading is expected to fail. If it succeeds, the failure is reported
// and the empty result cannot match an expected message.
std::string error_of(std::string_view text) {
  auto rec = parse_recording_text(text);
  EXPECT_FALSE(rec) << text;
  return rec ? "" : rec.error().text;
}

// Members left out of the text take their defaults, and some of these, such as sourceName and
// analyzed, are written out from then on, while empty optional ones are not.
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

// Extras are written in name order at every level, so the nested "b" and "a" and the inner "y" and
// "x" change places. The numbers keep their kind and spelling: 1e+16, 0.00001, -0.0, the largest
// unsigned and the smallest signed 64-bit integer.
TEST(Recording, UnknownMembersRoundTripByteIdentical) {
  const std::string unknown =
      R"(,"zeta":1,"alpha":[1,2],"n":null,"nested":{"b":[{"y":1e+16,"x":0.00001}],"a":100000.0},)"
      R"("neg":-0.0,"big":18446744073709551615,"small":-9223372036854775808,"tempo":120.5)";
  std::string text = normalized(with(unknown));
  // The comparison starts at masterFile, the last fixed member here. Although tempo has a typed
  // field, it is written among the extras in its alphabetical place, between small and zeta.
  EXPECT_EQ(text.substr(text.find(R"("masterFile")")),
            R"("masterFile":"X.caf","alpha":[1,2],"big":18446744073709551615,"n":null,)"
            R"("neg":-0.0,"nested":{"a":100000.0,"b":[{"x":0.00001,"y":1e+16}]},)"
            R"("small":-9223372036854775808,"tempo":120.5,"zeta":1})");
  // Written again, nothing changes.
  EXPECT_EQ(normalized(text), text);
}

// The fixed members follow a set order that is not alphabetical. sourceName, the two silences, inF
// and outF are not set here and appear with their defaults.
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
  // Comparing as values also covers the members that were left out of the text because they were
  // empty.
  EXPECT_EQ(clip_to_value(*back), clip_to_value(rec));
}

TEST(Recording, ErrorsNameTheFieldAndPosition) {
  // Each error points at the last occurrence of `at` in the text (1-based column);
  // an empty `at` means the end of the text.
  struct Case {
    // The whole input given to the reader.
    std::string text;
    // The expected message without its position, which the loop works out and adds. A float is
    // quoted by its value and not its spelling, so 1.2e2 is reported as 120.0, and it is refused
    // for an integer even though it is whole.
    std::string message;
    // A search text that marks the spot, so the rows need no hand-counted columns.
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
    // Searching for an empty text from the back returns the length, so an empty mark gives the
    // column just past the last character.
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
  // Inside the record, 128 nested arrays exceed the limit while 127 are accepted. Only the fixed
  // part of the message is checked, not the column.
  EXPECT_NE(error_of(deep).find("recursion limit exceeded at line 1 column "), std::string::npos);
  std::string ok = with(R"(,"deep":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_TRUE(parse_recording_text(ok));
}

// A repeated fixed member such as title is an error, but a repeated extra or analysis member is
// replaced by the later one, including the form it was written in.
TEST(Recording, RepeatedUnknownMemberKeepsLaterValue) {
  auto rec = parse_recording_text(with(R"(,"zeta":1,"zeta":2.5,"tempo":1,"tempo":2.5)"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->extra.at("zeta"), json::Value(2.5));
  EXPECT_EQ(rec->tempo_bpm, 2.5);
  // Nothing of the first tempo is left to write back.
  EXPECT_EQ(normalized(with(R"(,"tempo":1,"tempo":2.5)")), normalized(with(R"(,"tempo":2.5)")));
}

// JSON has no way to write NaN or infinity, so these become null, in a chord's time as well as in
// tempo. A chord without a voicing has no such member at all.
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

// parse_recording must consume the record and nothing more, because the same reader goes on with
// the array. The space before the comma and the 7 behind it would show a reader left at the wrong
// place.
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

// The replacement depends on the member: an optional peak becomes null, duration becomes 0.0 and
// outF 1.0, and cropStart is left out. The text can then be read again, with the peak absent.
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

// Two values that are numerically equal still differ if one is an integer and the other a float;
// without this, a change of form would go unnoticed in comparisons.
TEST(Recording, ValueFormTellsIntegersFromFloats) {
  auto a = parse_recording_text(with(R"(,"x":1)"));
  auto b = parse_recording_text(with(R"(,"x":1.0)"));
  auto c = parse_recording_text(with(R"(,"x":1)"));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(clip_to_value(*a), clip_to_value(*b));
  EXPECT_EQ(clip_to_value(*a), clip_to_value(*c));
  const json::Value v = clip_to_value(*a);
  EXPECT_EQ(*v.find("sourceName"), json::Value("All audio"));
  // A member left out of the written text is left out of the value too, so the lookup gives a null
  // pointer and not a zero.
  EXPECT_EQ(v.find("cropStart"), nullptr);
}

// Of the five elements, the bare 5, the one whose start is a string and the one without a name are
// skipped. A skipped element costs only itself, so C and G remain.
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
  // Replacing the member with something that is no array must also drop the spans read before.
  set_clip_extra(*rec, "chords", json::Value("not an array"));
  EXPECT_TRUE(clip_chords(*rec).empty());
}

// Chords come straight from the text when written as this program writes them,
// and through general values otherwise; both must read and write back the same.
TEST(Recording, ChordsInEveryFormReadAndWriteBackAsTheyWere) {
  struct Case {
    // The array text to place behind the "chords" name.
    const char* chords;
    // The spans expected from it. Voicings are not part of a span, so they do not appear here.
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
    // The first write may change the form, for example the order of members; from then on the text
    // must stay the same.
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
  // The first list has integer times and the second is in the written form, so the replacement
  // crosses from one way of reading to the other.
  EXPECT_EQ(clip_chords(*rec), (std::vector<ChordSpan>{{"F", 0.5, 1.5}}));
  // Errors inside the chords are those of the general reader.
  EXPECT_EQ(error_of(with(R"(,"chords":[{"end":2.5,"name":"C","start":0.0},])")),
            "trailing comma at line 1 column 203");
  // The shared beginning takes 156 characters and the chords name with its bracket 11 more, so the
  // first chord opens at column 168. The number 1e999 then starts at column 198, and in the
  // trailing comma case the closing bracket stands at column 203.
  EXPECT_EQ(error_of(with(R"(,"chords":[{"end":2.5,"name":"C","start":1e999}])")),
            "number out of range at line 1 column 198");
}

// Member names are found by one probe of a hashed table: a name that differs
// from a known one only in a byte the hash does not look at is still unknown.
TEST(Recording, NamesNearKnownOnesStayUnknown) {
  for (std::string name : {"title", "createdAt", "cropStart", "sourceBundleID", "masterPeak",
                           "analysisVersion", "barPhaseAlt", "chords", "tempoAlt", "keyPicked"}) {
    // Changing the second letter keeps the length and the other letters, so "title" becomes
    // "t~tle". A lookup that trusted the hash without comparing the name would store the value in
    // the wrong field.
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
  // The fixed seed gives the same values in every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> seconds(0.0, 4000.0);
  std::vector<Recording> clips;
  for (int i = 0; i < 200; ++i) {
    Recording rec;
    rec.id = "clip-" + std::to_string(i) + "-0123456789abcdef";
    // Every seventh title has an accented letter, quotes and a newline, so titles that need
    // escapes are mixed with plain ones.
    rec.title = i % 7 ? "Clip " + std::to_string(i) : "Caf\u00e9 \"live\"\n";
    rec.created_at = "2024-03-05T10:20:30Z";
    rec.duration = seconds(random);
    // Dividing by a random power of two, up to 2^59, spreads the values over many exponents and
    // gives long decimal fractions.
    rec.silence_start = std::ldexp(seconds(random), -static_cast<int>(random() % 60));
    // The result is 1 - 2^-k for k from 0 to 52: 0 for k = 0, 0.5 for k = 1, and for large k a
    // value so close to 1 that nearly all digits count.
    rec.out_f = 1.0 - std::ldexp(1.0, -static_cast<int>(random() % 53));
    rec.bpm = static_cast<std::int64_t>(random() % 300);
    rec.master_file = rec.id + ".caf";
    // Two clips out of three get a tiny peak below 1e-296, and the rest have none.
    rec.master_peak = i % 3 ? std::optional<double>(seconds(random) * 1e-300) : std::nullopt;
    std::vector<VoicedChordSpan> chords;
    // Each list has between 0 and 8 chords, so a long list is often followed by a shorter one,
    // which would show chords left over in a shared buffer.
    for (std::uint64_t c = 0, n = random() % 9; c < n; ++c) {
      const double start = seconds(random);
      chords.push_back({ChordSpan{c % 2 ? "Am" : "F#m7", start, start + seconds(random) / 7},
                        c % 3 ? std::nullopt : std::optional<std::vector<std::int64_t>>({48, 52})});
    }
    // Every fifth clip has no chords at all, which is different from having an empty list.
    if (i % 5) rec.chords = std::move(chords);
    rec.tempo_bpm = seconds(random) / 3;
    rec.bar_phase_beats = static_cast<std::int64_t>(random() % 4);
    rec.analysis_version = 26;
    clips.push_back(std::move(rec));
  }
  // This clip's chords are replaced by ones with integer times and another member order, so a list
  // in a foreign form sits between lists in the written form.
  set_clip_extra(
      clips[3], "chords",
      json::parse(R"([{"name":"C","start":0,"end":2},{"end":3.5,"name":"G","start":2.0}])")
          .value());
  const std::string text = library_json_text(clips);
  json::Reader r(text);
  ASSERT_TRUE(r.begin_array("a sequence"));
  std::vector<Recording> back;
  while (*r.next_element()) {
    // One reader runs through the whole array, so each record must end exactly where the next one
    // can begin.
    auto rec = parse_recording(r);
    ASSERT_TRUE(rec) << rec.error().text;
    back.push_back(std::move(*rec));
  }
  ASSERT_EQ(back.size(), clips.size());
  EXPECT_EQ(library_json_text(back), text);
  // Equal texts show that nothing changed on rewriting. Comparing with the original clips also
  // shows that the values written were the right ones.
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_EQ(clip_chords(back[i]), clip_chords(clips[i])) << i;
    EXPECT_EQ(back[i].duration, clips[i].duration) << i;
  }
}

// The quick walk of the written form against the general reading. Every text
// reads to the same record, or fails with the same error, either way; and the
// form library_json_text writes is taken by the quick walk itself.
struct BothReadings {
  // Set by a separate run of the quick walk, since parse_recording does not tell which route it
  // took.
  bool quick_taken = false;
  Result<Recording> quick;    // parse_recording: the quick walk, else the general reading
  Result<Recording> general;  // the general reading alone
  // Where each reader stood afterwards. A difference would upset whatever is read next from the
  // same text.
  std::size_t quick_end = 0, general_end = 0;
};

// Uses three separate readers over the same characters. The first run only answers whether the
// quick walk accepts the text; its record and position are thrown away, so a half-finished walk
// cannot affect the other two.
BothReadings read_both(std::string_view text) {
  BothReadings both;
  {
    json::Reader r(text);
    Recording rec;
    both.quick_taken = read_written_recording(r, rec);
  }
  json::Reader quick(text), general(text);
  both.quick = parse_recording(quick);
  both.general = parse_recording_general(general);
  both.quick_end = quick.offset();
  both.general_end = general.offset();
  return both;
}

// Checks that both routes agree, whether on a record or on an error. The assertion leaves only
// this helper, so a caller's loop goes on to its next text.
void expect_same_reading(std::string_view text, std::string_view label) {
  const BothReadings both = read_both(text);
  ASSERT_EQ(both.quick.has_value(), both.general.has_value()) << label << "\n" << text;
  if (both.general) {
    EXPECT_TRUE(*both.quick == *both.general) << label << "\n" << text;
    std::string quick_text, general_text;
    write_clip_json(*both.quick, quick_text);
    write_clip_json(*both.general, general_text);
    EXPECT_EQ(quick_text, general_text) << label;  // tells -0.0 from 0.0
    // End positions are compared for successful readings only; after a failure, just the messages
    // have to match.
    EXPECT_EQ(both.quick_end, both.general_end) << label;
  } else {
    EXPECT_EQ(both.quick.error().text, both.general.error().text) << label << "\n" << text;
  }
}

// A clip with every member and an analysis, and the same with none of the
// optional ones.
Recording full_clip() {
  Recording rec;
  rec.id = "26572BF7-D92A-445B-8D9F-9C2AA1459D02";
  rec.title = "Clip 12";
  rec.created_at = "2024-03-05T10:20:30Z";
  rec.duration = 183.27;
  rec.source_name = "Music Player";
  rec.source_bundle_id = "/usr/bin/music-player";
  rec.mic_used = true;
  rec.mic_name = "USB Mic";
  rec.input_only = true;
  rec.silence_start = 0.0123;
  rec.silence_end = 0.0456;
  rec.in_f = 0.01;
  rec.out_f = 0.98;
  rec.key = "A minor";
  rec.key_alt = "C major";
  rec.bpm = 128;
  rec.bpm_alt = 64;
  rec.analyzed = true;
  rec.crop_start = 2.5;
  rec.master_file = rec.id + ".caf";
  rec.peaks_file = rec.id + ".peaks";
  rec.master_peak = 0.8731;
  rec.analysis_version = 26;
  rec.bar_phase_beats = 1;
  rec.bar_phase_alt_beats = 3;
  rec.bpm_picked = true;
  // The three chords cover a voicing that is absent, one with notes including a negative one, and
  // one that is present but empty. The last must not turn into the first.
  rec.chords = std::vector<VoicedChordSpan>{
      {ChordSpan{"F", 0.0, 1.875}, std::nullopt},
      {ChordSpan{"Am", 1.875, 3.75}, std::vector<std::int64_t>{45, 48, -52}},
      {ChordSpan{"C", 3.75, 5.625}, std::vector<std::int64_t>{}}};
  rec.first_beat_s = 0.0931;
  rec.first_beat_alt_s = 0.4681;
  rec.key_picked = false;
  rec.tempo_bpm = 128.0021;
  rec.tempo_alt_bpm = 64.00105;
  // These names sort before and after the analysis members, so extras stand at both ends of the
  // alphabetical part of the record.
  set_clip_extra(rec, "alpha", json::parse(R"({"b":[1,2.5,"x"],"a":null})").value());
  set_clip_extra(rec, "zeta", json::Value("last"));
  return rec;
}

// Sets just the four texts; everything else keeps its default, so the optional members are missing
// from what is written.
Recording bare_clip() {
  Recording rec;
  rec.id = "B";
  rec.title = "T";
  rec.created_at = "2024-03-05T10:20:30Z";
  rec.master_file = "B.caf";
  return rec;
}

std::string pretty_clip(const Recording& rec) {
  // Inside the library's array, as a save writes it.
  const std::string text = library_json_text({rec});
  // The library text opens with a bracket, a newline and two spaces, and closes with a newline and
  // a bracket. Skipping 4 characters and keeping 6 fewer than the total leaves the record alone,
  // with the indentation it has inside the library.
  return text.substr(4, text.size() - 6);
}

// Equal results alone would not show that the quick walk works, because it may hand any text over
// to the general reading. Here it has to accept the text itself.
TEST(RecordingWrittenForm, AsWrittenTakesTheQuickWalk) {
  std::vector<Recording> clips = {full_clip(), bare_clip()};
  // Values at the edges of their forms.
  Recording edges = full_clip();
  edges.title = "Caf\u00e9 \u266f \U0001F3B5";  // UTF-8 in a plain string
  // The largest finite double, followed by the smallest positive one and a negative zero.
  edges.duration = 1.7976931348623157e308;
  edges.silence_start = 4.9406564584124654e-324;
  edges.silence_end = -0.0;
  edges.in_f = 0.30000000000000004;  // 17 digits: the general conversion
  edges.out_f = 1e-7;
  // Eighteen digits are still taken by the quick walk; the test of other forms below uses a
  // voicing note with nineteen.
  edges.bpm = 999999999999999999;  // 18 digits
  edges.bpm_alt = -999999999999999999;
  // This literal is 2^53 + 1, which a double cannot hold, so the field really contains
  // 9007199254740992.
  edges.tempo_bpm = 9007199254740993.0;
  // 1e22 is the largest power of ten a double holds exactly. 1e23 is already rounded, so the two
  // lie on either side of that border.
  edges.first_beat_s = 1e22;
  edges.first_beat_alt_s = 1e23;
  edges.chords->front().span.start = 123456789012345680000.0;
  edges.chords->back().voicing = std::vector<std::int64_t>{0, -1, 999999999999999999};
  // An empty name and a span of no length are still a chord in the written form.
  edges.chords->push_back({ChordSpan{"", 0.0, 0.0}, std::nullopt});
  clips.push_back(edges);
  Recording no_chords = full_clip();
  // A list that is present but empty is written as [] and must come back as an empty list, not as
  // an absent one.
  no_chords.chords = std::vector<VoicedChordSpan>{};
  clips.push_back(no_chords);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    std::string compact;
    write_clip_json(clips[i], compact);
    // Spacing differs between a saved library and a single written clip, and the quick walk has to
    // accept both.
    for (const std::string& text : {pretty_clip(clips[i]), compact}) {
      const BothReadings both = read_both(text);
      EXPECT_TRUE(both.quick_taken) << text;
      ASSERT_TRUE(both.quick) << both.quick.error().text;
      EXPECT_TRUE(*both.quick == clips[i]) << text;
      expect_same_reading(text, "clip " + std::to_string(i));
    }
  }
}

// Every member of a written record moved, dropped, repeated, respaced and
// written in other forms: each text reads the same both ways.
TEST(RecordingWrittenForm, OtherFormsReadAsTheGeneralReadingDoes) {
  std::string compact;
  write_clip_json(full_clip(), compact);
  std::vector<std::pair<std::string, std::string>> members;  // name, value text, written order
  {
    json::Reader r(compact);
    ASSERT_TRUE(r.begin_object("map"));
    while (auto name = *r.next_member()) {
      // The value's text is cut out between the reader's offsets before and after it, so its exact
      // spelling is kept and not produced anew.
      const std::size_t at = r.offset();
      ASSERT_TRUE(r.read_value());
      members.emplace_back(*name, compact.substr(at, r.offset() - at));
    }
  }
  // Builds an object from the pairs. Names are quoted and escaped, but values go in as they are,
  // so a caller can put in text that is not valid JSON.
  auto join = [](const std::vector<std::pair<std::string, std::string>>& list,
                 std::string_view colon = ":", std::string_view comma = ",") {
    std::string text = "{";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += comma;
      json::write_string(list[i].first, text);
      text += colon;
      text += list[i].second;
    }
    return text + "}";
  };
  expect_same_reading(join(members), "as written");
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& name = members[i].first;
    auto moved = members;
    // Rotating the first i + 1 entries brings entry i to the front and leaves the order of the
    // others alone.
    std::rotate(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(i),
                moved.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    expect_same_reading(join(moved), name + " first");
    // The last member has no successor to change places with.
    if (i + 1 < members.size()) {
      auto swapped = members;
      std::swap(swapped[i], swapped[i + 1]);
      expect_same_reading(join(swapped), name + " swapped with the next");
    }
    auto dropped = members;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(i));
    expect_same_reading(join(dropped), name + " missing");
    auto repeated = members;
    // The copy comes from the untouched list and goes directly behind the original. Fixed members
    // then fail as duplicates, while analysis members and extras are replaced, and both routes
    // must agree on which is which.
    repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(i) + 1, members[i]);
    expect_same_reading(join(repeated), name + " repeated");
    // For any member, most of these are of the wrong kind. Others are numbers in unusual
    // spellings, one beyond the range of a double, one with a leading zero, strings with escapes,
    // and a string that is not valid UTF-8.
    for (const char* value : {"null", "\"x\"", "7", "-0", "7.0", "6e1", "1e400", "true", "[]", "{}",
                              "01", "\"a\\\"b\"", "\"\\u00e9\"", "\"\xc3\x28\""}) {
      auto other = members;
      other[i].second = value;
      expect_same_reading(join(other), name + " = " + value);
    }
    auto extra = members;
    // An unknown member turns up before each known one in turn, where the written order has no
    // place for it.
    extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(i), {"extra", "[1,{\"a\":2}]"});
    expect_same_reading(join(extra), "extra before " + name);
    auto escaped = members;
    escaped[i].first = "\\u00" + fmt::format("{:02x}", name[0]) + name.substr(1);
    std::string text = join(members);
    const std::string quoted = "\"" + name + "\":";
    // The escaped name is put into the finished text because join would escape its backslash. The
    // search includes the closing quote and colon, so "key" does not match "keyAlt".
    text.replace(text.find(quoted), quoted.size(), "\"" + escaped[i].first + "\":");
    expect_same_reading(text, name + " with an escape in its name");
  }
  expect_same_reading(join(members, " : ", " ,\n\t"), "other spacing");
  // One space after a comma may pass as a known layout, so two are tried as well.
  expect_same_reading(join(members, ":", ",  "), "two spaces");
  // Chord elements in other forms.
  for (const char* chords :
       {R"([{"end":2.5,"name":"C","start":0.0,"voicing":[48,1234567890123456789]}])",
        R"([{"end":2.5,"name":"C","start":0.0,"voicing":[48,]}])",
        R"([{"end":2.5,"name":"C","start":0.0,"voicing":[]}])",
        R"([{"end":2.5,"name":"C","start":0.0},])", R"([{"end":2.5,"name":"C\n","start":0.0}])",
        R"([{"end":2.5,"name":"C","start":0.0} {"end":3.5,"name":"C","start":2.5}])",
        R"([{"end":2.5 ,"name":"C","start":0.0}])", R"([ { "end" : 2.5 , "name" : "C" } ])",
        R"([{"end":2,"name":"C","start":0.0}])", R"([{"end":2.5,"name":"C","start":0.0,"x":1}])"}) {
    // Only the chords value is exchanged, so the rest of the record is still in the written form
    // and the difference arises in the middle of it.
    auto other = members;
    for (auto& [name, value] : other) {
      if (name == "chords") value = chords;
    }
    expect_same_reading(join(other), chords);
  }
}

// A record cut short at every byte fails with the general reading's error, in
// both the pretty and the compact form.
TEST(RecordingWrittenForm, TruncatedAtEveryByteFailsAsTheGeneralReadingDoes) {
  std::string compact;
  write_clip_json(full_clip(), compact);
  for (const std::string& text : {pretty_clip(full_clip()), compact}) {
    // The lengths run from 0 to one less than the full text. Each such piece lacks at least the
    // closing brace, so both routes must fail on all of them.
    for (std::size_t n = 0; n < text.size(); ++n) {
      const BothReadings both = read_both(std::string_view(text).substr(0, n));
      ASSERT_FALSE(both.general) << n;
      ASSERT_FALSE(both.quick) << n;
      // The message includes the position, so the quick walk must not leave its own place behind
      // when it gives up.
      ASSERT_EQ(both.quick.error().text, both.general.error().text) << n;
    }
  }
}

// A null found in the text is kept and written back, but a null passed to set_clip_extra means
// removal.
TEST(Recording, SetClipExtra) {
  auto rec = parse_recording_text(with(R"(,"n":null)"));
  ASSERT_TRUE(rec);
  std::string before;
  write_clip_json(*rec, before);
  EXPECT_NE(before.find(R"("n":null)"), std::string::npos);  // kept as read
  // Removing a name that is not there changes nothing, whether it is asked for with a null value
  // or with no value.
  set_clip_extra(*rec, "absent", json::Value(nullptr));
  set_clip_extra(*rec, "absent2", std::nullopt);
  std::string after;
  write_clip_json(*rec, after);
  EXPECT_EQ(after, before);
  // Setting the same name twice replaces the value and does not add a second entry.
  set_clip_extra(*rec, "k", json::Value(1));
  set_clip_extra(*rec, "k", json::Value(2));
  EXPECT_EQ(rec->extra.count("k"), 1u);
  EXPECT_EQ(rec->extra.at("k"), json::Value(2));
  // This null was read from the text, and setting it to null explicitly takes it out of the
  // extras.
  set_clip_extra(*rec, "n", json::Value(nullptr));
  EXPECT_EQ(rec->extra.count("n"), 0u);
}

TEST(Recording, FileNamesMustBeBare) {
  test::TempEnv env;
  Recording rec;
  rec.master_file = "A.caf";
  EXPECT_EQ(master_path(rec), recordings_dir() / "A.caf");
  // A record without a peaks file gives no path, not the path of the folder.
  EXPECT_FALSE(peaks_path(rec));
  rec.peaks_file = "A.peaks";
  EXPECT_EQ(peaks_path(rec), peaks_dir() / "A.peaks");
  // A name is joined to its folder only if it is a single plain component. The last entry passes
  // its length, since the string would otherwise end at the zero byte and become a harmless "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.caf", "/etc/passwd",
                                                         "a/b", std::string("a\0b", 3)}) {
    rec.master_file = bad;
    rec.peaks_file = bad;
    // A refused name gives no path at all, so callers have to check the result before opening
    // anything.
    EXPECT_FALSE(master_path(rec)) << bad;
    EXPECT_FALSE(peaks_path(rec)) << bad;
  }
}

}  // namespace
}  // namespace zib
