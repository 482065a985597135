/*
 * Tests the MIDI export of a clip's chords by building small recordings in memory and reading the
 * written bytes back. The helpers make the input, hand the file to Python's mido library and
 * return its messages as text, which the tests compare line by line. Byte searches cover what that
 * text leaves out, such as the end-of-track event. Expected ticks mostly follow from 120 bpm and
 * 480 ticks per beat: one second is 960 ticks, counted from the trim start.
 */
#include "export/chords_midi.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

// Start and end are seconds on the clip's time line, before the trim is taken off. Without a
// voicing the key is left out altogether, and the notes then come from the chord's name.
json::Value chord(std::string name, double start, double end,
                  std::optional<json::Array> voicing = std::nullopt) {
  json::Object o{{"name", json::Value(std::move(name))}, {"start", start}, {"end", end}};
  if (voicing) o["voicing"] = json::Value(std::move(*voicing));
  return json::Value(std::move(o));
}

// At 120 bpm a beat lasts 0.5 s, so with the first beat at 0.5 s the grid falls on multiples of
// 0.5 s. The 10 s duration turns trim fractions into seconds.
Recording midi_clip(json::Array chords, std::optional<std::string> key = std::nullopt) {
  Recording rec;
  rec.title = "Clip 3";
  rec.duration = 10.0;
  rec.bpm = 120;
  rec.key = std::move(key);
  rec.first_beat_s = 0.5;
  set_clip_extra(rec, "chords", json::Value(std::move(chords)));
  return rec;
}

// mido's reading of the file: header facts, then one line per message with
// its absolute tick.
std::string mido_dump(const Recording& rec) {
  const auto bytes = write_chords_midi(rec);
  if (!bytes) return "(none)";
  test::TempEnv env;
  const auto path = env.root() / "c.mid";
  EXPECT_TRUE(platform::write_replace(path, std::string(bytes->begin(), bytes->end()), "tmp"));
  // MIDI stores the time of a message as a delta from the one before, so the script sums them.
  // Message types it doesn't print still advance t.
  return test::run_tool({"/usr/bin/python3", "-c", R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print("type", f.type, "ticks", f.ticks_per_beat, "tracks", len(f.tracks))
t = 0
for m in f.tracks[0]:
    t += m.time
    if m.type in ("note_on", "note_off"): print(t, m.type, m.note, m.velocity)
    elif m.type == "set_tempo": print(t, "tempo", m.tempo)
    elif m.type == "key_signature": print(t, "key", m.key)
    elif m.type == "marker": print(t, "marker", m.text)
    elif m.type == "track_name": print(t, "name", m.name)
    elif m.type == "time_signature": print(t, "meter", m.numerator, m.denominator)
)",
                         path.string()})
      .value_or("(unreadable)");
}

TEST(ChordsMidi, OneChordOnTheBeatGrid) {
  const Recording rec = midi_clip({chord("C", 0.5, 2.5)}, "F♯ minor");
  const std::string dump = mido_dump(rec);
  // The chord runs from 0.5 * 960 = 480 to 2.5 * 960 = 2400. The tempo is in microseconds per
  // beat, 60,000,000 / 120 = 500000. C without a voicing becomes the bass note 36 and the triad
  // 48, 52, 55.
  EXPECT_EQ(dump,
            "type 0 ticks 480 tracks 1\n"
            "0 name Clip 3 - F#min 120 bpm\n"
            "0 tempo 500000\n"
            "0 meter 4 4\n"
            "0 key F#m\n"
            "480 marker C\n"
            "480 note_on 36 90\n"
            "480 note_on 48 90\n"
            "480 note_on 52 90\n"
            "480 note_on 55 90\n"
            "2400 note_off 36 0\n"
            "2400 note_off 48 0\n"
            "2400 note_off 52 0\n"
            "2400 note_off 55 0\n");
  const auto bytes = *write_chords_midi(rec);
  // A set-tempo event with three data bytes, big-endian: 0x07A120 is 500000.
  const std::vector<std::uint8_t> tempo = {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), tempo.begin(), tempo.end()), bytes.end());
  // The end-of-track event with a zero delta must be the very last thing in the file.
  const std::vector<std::uint8_t> tail = {0x00, 0xFF, 0x2F, 0x00};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - 4));
}

TEST(ChordsMidi, SpansMergeSnapAndOrderAtSharedTicks) {
  // Am twice touching (one span), a half-beat chord (dropped), a chord from
  // before the trim start, then C/G and a voicing, back to back.
  Recording rec = midi_clip({chord("Dm", 0.0, 1.5), chord("Am", 1.5, 2.5), chord("Am", 2.5, 3.5),
                             chord("E", 3.5, 3.7), chord("C/G", 3.5, 4.5),
                             chord("B♭m", 4.5, 5.5, json::Array{40, 200, -3, 52.5, 64})});
  // Am from 1.5 to 3.5 s thus becomes 1.0 to 3.0 s, ticks 960 to 2880, and Dm is cut to begin at
  // tick 0.
  rec.in_f = 0.05;  // trim start 0.5 s
  const std::string dump = mido_dump(rec);
  const auto at = [&](std::string_view line) { return dump.find(line); };
  EXPECT_NE(at("0 marker Dm\n"), std::string::npos) << dump;
  EXPECT_NE(at("960 marker Am\n"), std::string::npos);
  // The search restarts inside the first hit, so a match here would be a second marker for the
  // merged span.
  EXPECT_EQ(dump.find("marker Am", at("960 marker Am\n") + 5), std::string::npos);
  EXPECT_NE(at("2880 note_off 45 0\n"), std::string::npos);  // Am held over both spans
  // E lasts 0.2 s, which is 0.4 of a beat, so both its ends snap to the same beat and no length
  // remains.
  EXPECT_EQ(dump.find("marker E\n"), std::string::npos);
  EXPECT_NE(at("2880 marker C/G\n"), std::string::npos);
  for (int note : {43, 48, 52, 55}) {
    EXPECT_NE(at("2880 note_on " + std::to_string(note) + " 90\n"), std::string::npos) << note;
  }
  EXPECT_NE(at("3840 marker A#m\n"), std::string::npos);
  // The voicing keeps its order: 200 is clamped to 127, -3 to 0, and the fraction 52.5 is skipped.
  EXPECT_NE(
      dump.find("3840 note_on 40 90\n3840 note_on 127 90\n3840 note_on 0 90\n3840 note_on 64 90\n"),
      std::string::npos);
  // At a shared tick every note off comes before any note on.
  EXPECT_LT(at("2880 note_off 57 0\n"), at("2880 note_on 43 90\n"));
  EXPECT_LT(at("3840 note_off 43 0\n"), at("3840 note_on 40 90\n"));
}

TEST(ChordsMidi, KeySignatures) {
  struct Case {
    const char* key;
    const char* line;
  };
  const Case cases[] = {{"E♭ minor", "0 key Ebm\n"}, {"A minor", "0 key Am\n"},
                        {"F♯ major", "0 key F#\n"},  {"G♭ major", "0 key Gb\n"},
                        {"B♭ major", "0 key Bb\n"},  {"C major", "0 key C\n"}};
  for (const auto& c : cases) {
    EXPECT_NE(mido_dump(midi_clip({chord("C", 0.5, 2.5)}, c.key)).find(c.line), std::string::npos)
        << c.key;
  }
  // Without a space between note and mode the key isn't understood, so the event is left out while
  // the file is still written.
  const auto bytes = *write_chords_midi(midi_clip({chord("C", 0.5, 2.5)}, "Cmajor"));
  const std::vector<std::uint8_t> key_event = {0xFF, 0x59};
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), key_event.begin(), key_event.end()),
            bytes.end());
  const auto eb = *write_chords_midi(midi_clip({chord("C", 0.5, 2.5)}, "E♭ minor"));
  // The first data byte counts sharps, or flats when negative: 0xFA is -6 for the six flats of E
  // flat minor. The last byte, 1, means minor.
  const std::vector<std::uint8_t> eb_event = {0xFF, 0x59, 0x02, 0xFA, 0x01};
  EXPECT_NE(std::search(eb.begin(), eb.end(), eb_event.begin(), eb_event.end()), eb.end());
}

TEST(ChordsMidi, NothingWithoutTempoGridOrChords) {
  Recording rec = midi_clip({chord("C", 0.5, 2.5)});
  EXPECT_TRUE(write_chords_midi(rec));
  Recording no_beat = rec;
  no_beat.first_beat_s.reset();
  Recording no_chords = rec;
  no_chords.chords.reset();
  Recording no_bpm = rec;
  no_bpm.bpm.reset();
  Recording zero_tempo = rec;
  // bpm is still 120 here, so an analysed tempo of zero blocks the export and doesn't fall back to
  // bpm.
  zero_tempo.tempo_bpm = 0.0;
  Recording short_chord = midi_clip({chord("C", 0.5, 0.7)});
  for (const Recording* r : {&no_beat, &no_chords, &no_bpm, &zero_tempo, &short_chord}) {
    EXPECT_FALSE(write_chords_midi(*r));
  }
  EXPECT_TRUE(chord_spans(no_bpm).empty());

  // The analysed tempo wins over bpm, and an extreme one still gives a valid event.
  rec.tempo_bpm = 2.0;
  // At 2 bpm a beat lasts 30 s, so the clip must be long enough for a chord of two beats, 0.5 to
  // 60.5 s.
  rec.duration = 100.0;
  set_clip_extra(rec, "chords", json::Value(json::Array{chord("C", 0.5, 60.5)}));
  const auto slow = *write_chords_midi(rec);
  // 60,000,000 / 2 is 30,000,000 microseconds, more than three bytes can hold, so the event
  // carries the maximum 0xFFFFFF.
  const std::vector<std::uint8_t> held = {0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF};
  EXPECT_NE(std::search(slow.begin(), slow.end(), held.begin(), held.end()), slow.end());
  // The cap applies to the written event alone; the tempo used for the grid stays 2.
  EXPECT_EQ(clip_tempo(rec).bpm, 2.0);
}

}  // namespace
}  // namespace zib
