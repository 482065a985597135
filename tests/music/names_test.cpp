/*
 * Checks the reading and spelling of note, key and chord names. Notes are pitch classes, semitones
 * above C from 0 to 11, and letters are numbered from C as 0 to B as 6; spelling means choosing a
 * letter and accidental for a pitch class. The first tests read notes and keys, the middle ones
 * spell notes and chords to suit a key, and the last take finished names apart, respell them or
 * turn them into Roman numerals. Most cases sit in tables, and the failing input is printed with
 * the result.
 */
#include "music/names.h"

#include <gtest/gtest.h>

#include <string>

namespace zib {
namespace {

// The whole text has to be a name: a capital letter, then accidentals that each move the pitch by
// one, wrapped to 0 to 11. "Cb" is 0 - 1, so 11; anything left over gives no value.
TEST(Names, ParseNoteName) {
  struct Case {
    std::string text;
    std::optional<int> pitch;
  };
  // Thirteen flats bring C to -13. Adding 12 once would leave -1, so the result 11 needs a full
  // wrap.
  std::string thirteen_flats = "C";
  for (int i = 0; i < 13; ++i) thirteen_flats += "♭";
  const Case cases[] = {
      {"C", 0},   {"B♯", 0},  {"Cb", 11},        {"E#", 5}, {"D♭♭", 0}, {thirteen_flats, 11},
      {"G♯", 8},  {"A♭", 8},  {"c", {}},         {"H", {}}, {"C ", {}}, {"", {}},
      {"Cm", {}}, {"♯C", {}}, {"C\xe2\x99", {}},  // a cut-off sign
  };
  for (const Case& c : cases) EXPECT_EQ(parse_note_name(c.text), c.pitch) << c.text;
}

// The three syntaxes differ on purpose: names stop at anything but an
// accidental, the lenient tonic reading skips other characters but counts every
// later accidental, and search words are lower case with at most one accidental.
TEST(Names, ReadNoteInEachSyntax) {
  struct Case {
    std::string text;
    NoteSyntax syntax;
    std::optional<int> pitch;
    // Length counts bytes, not characters. A ♭ sign takes three, so "D♭♭" is 1 + 3 + 3 = 7. For
    // cases without a pitch it is not compared.
    std::size_t length = 0;
  };
  using enum NoteSyntax;
  const Case cases[] = {
      {"C", name, 0, 1},
      {"Cm", name, 0, 1},  // stops; parse_note_name turns this down
      {"D♭♭x", name, 0, 7},
      {"C\xe2#", name, 0, 1},  // a stray byte ends the name
      {"c", name, {}},
      {"F#x", lenient, 6, 3},
      {"Cm#", lenient, 1, 3},
      {"Cb♭b", lenient, 9, 6},
      {"C\xe2\x99#", lenient, 1, 4},  // a cut-off sign is skipped, the "#" after it counts
      {"c#", lenient, {}},
      {"H", lenient, {}},
      {"", lenient, {}},
      {"c", search_word, 0, 1},
      {"bb", search_word, 10, 2},
      {"bbb", search_word, 10, 2},  // one accidental at most
      {"c##", search_word, 1, 2},
      {"e♭m", search_word, 3, 4},
      {"f♯minor", search_word, 6, 4},
      {"C", search_word, {}},
      {"h", search_word, {}},
  };
  for (const Case& c : cases) {
    const auto note = read_note(c.text, c.syntax);
    // Both sides must agree on whether there is a note before either optional is dereferenced.
    ASSERT_EQ(note.has_value(), c.pitch.has_value()) << c.text;
    if (!note) continue;
    EXPECT_EQ(note->pitch_class, *c.pitch) << c.text;
    EXPECT_EQ(note->length, c.length) << c.text;
  }
}

// Only the sharp and flat signs change by default; the degree sign becomes "dim" only on request.
TEST(Names, AsciiAccidentals) {
  EXPECT_EQ(ascii_accidentals("F♯m"), "F#m");
  EXPECT_EQ(ascii_accidentals("B♭°/D♭"), "Bb°/Db");
  EXPECT_EQ(ascii_accidentals("B♭°/D♭", DiminishedSign::as_dim), "Bbdim/Db");
  EXPECT_EQ(ascii_accidentals("C♯m7♭5", DiminishedSign::as_dim), "C#m7b5");
  EXPECT_EQ(ascii_accidentals("♯♭♯"), "#b#");
  EXPECT_EQ(ascii_accidentals("E\xe2\x99"), "E\xe2\x99");  // a cut-off sign stays as it is
  EXPECT_EQ(ascii_accidentals(""), "");
}

// The result is a pitch class and a letter number. For minor it moves up three semitones and two
// letters: F♯ minor is 6 + 3 = 9 and 3 + 2 = 5, which is A. Other modes such as dorian keep their
// own tonic, and the space before the mode is required.
TEST(Names, ParseKeyGivesTheRelativeMajorForMinorKeys) {
  EXPECT_EQ(parse_key("A minor"), (KeyTonic{0, 0}));
  EXPECT_EQ(parse_key("F♯ minor"), (KeyTonic{9, 5}));
  EXPECT_EQ(parse_key("E♭ major"), (KeyTonic{3, 2}));
  EXPECT_EQ(parse_key("G dorian"), (KeyTonic{7, 4}));
  EXPECT_EQ(parse_key("Cmajor"), std::nullopt);
  EXPECT_EQ(parse_key("H major"), std::nullopt);
  EXPECT_EQ(parse_key(""), std::nullopt);
}

// Minor keys follow their relative major, so D minor takes flats like F major. C major and A minor
// have no accidentals to decide by and are mixed, as is a key that can't be read.
TEST(Names, KeySpelling) {
  EXPECT_EQ(key_spelling("B♭ minor"), KeySpelling::flats);
  EXPECT_EQ(key_spelling("F♯ major"), KeySpelling::sharps);
  EXPECT_EQ(key_spelling("D minor"), KeySpelling::flats);
  EXPECT_EQ(key_spelling("E minor"), KeySpelling::sharps);
  EXPECT_EQ(key_spelling("C major"), KeySpelling::mixed);
  EXPECT_EQ(key_spelling("A minor"), KeySpelling::mixed);
  EXPECT_EQ(key_spelling("F major"), KeySpelling::flats);
  EXPECT_EQ(key_spelling("C"), KeySpelling::mixed);
  EXPECT_EQ(key_spelling("X major"), KeySpelling::mixed);
}

// The same pitch class may be spelt differently by mode: 1 is D♭ in major but C♯ in minor, so one
// table can't serve both.
TEST(Names, KeyTextsUseTheTonicTables) {
  EXPECT_EQ(key_text(3, false), "E♭ major");
  EXPECT_EQ(key_text(1, false), "D♭ major");
  EXPECT_EQ(key_text(1, true), "C♯ minor");
  EXPECT_EQ(key_text(8, true), "G♯ minor");
  EXPECT_EQ(key_text(6, true), "F♯ minor");
}

// The arguments are the pitch class and the letter number. The accidental is the distance from the
// letter's natural pitch: 1 is one above C (0), giving C♯, and one below D (2), giving D♭. No
// value is returned when the distance is more than one or the pitch is a white key under another
// letter.
TEST(Names, SpellDegreeNeverSpellsAWhiteKeyWithAnAccidental) {
  EXPECT_EQ(spell_degree(1, 0), "C♯");
  EXPECT_EQ(spell_degree(1, 1), "D♭");
  EXPECT_EQ(spell_degree(4, 2), "E");
  EXPECT_EQ(spell_degree(5, 2), std::nullopt);   // E sharp
  EXPECT_EQ(spell_degree(0, 6), std::nullopt);   // B sharp
  EXPECT_EQ(spell_degree(4, 3), std::nullopt);   // F flat
  EXPECT_EQ(spell_degree(11, 0), std::nullopt);  // C flat
  EXPECT_EQ(spell_degree(2, 0), std::nullopt);   // two steps away
}

TEST(Names, NoteNamesFollowTheKey) {
  struct Case {
    std::string key;
    std::array<std::string_view, 5> black_keys;  // pitch classes 1, 3, 6, 8, 10
  };
  // Relative keys such as E♭ major and C minor share a row. E minor differs from C major only at
  // pitch class 8, where it takes G♯ instead of A♭. An empty key is treated like C major.
  const Case cases[] = {
      {"C major", {"C♯", "E♭", "F♯", "A♭", "B♭"}},  {"A minor", {"C♯", "E♭", "F♯", "A♭", "B♭"}},
      {"E♭ major", {"D♭", "E♭", "G♭", "A♭", "B♭"}}, {"C minor", {"D♭", "E♭", "G♭", "A♭", "B♭"}},
      {"F♯ major", {"C♯", "D♯", "F♯", "G♯", "A♯"}}, {"B major", {"C♯", "D♯", "F♯", "G♯", "A♯"}},
      {"E minor", {"C♯", "E♭", "F♯", "G♯", "B♭"}},  {"", {"C♯", "E♭", "F♯", "A♭", "B♭"}},
  };
  const int black[] = {1, 3, 6, 8, 10};
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(note_name(black[i], c.key).name, c.black_keys[static_cast<std::size_t>(i)])
          << c.key << " pc " << black[i];
    }
  }
  // The F♯ major scale has E♯ at this pitch. The name given is F, which is not the scale's letter,
  // so has_letter is false and the letter must not be used.
  NoteName f = note_name(5, "F♯ major");
  EXPECT_EQ(f.name, "F");
  EXPECT_FALSE(f.has_letter);
  NoteName g_sharp = note_name(8, "E minor");
  EXPECT_TRUE(g_sharp.has_letter);
  EXPECT_EQ(g_sharp.letter, 4);
  // Negative pitch classes wrap round, so -1 is 11.
  EXPECT_EQ(note_name(-1).name, "B");
}

TEST(Names, ChordNames) {
  struct Case {
    int root;
    std::string_view suffix;
    std::optional<int> bass;
    std::string_view key;
    std::string_view name;
  };
  // The bass is spelt from the root by its interval, not from the key alone. In Dm/C♯ the bass
  // lies 11 semitones above D, a major seventh, so the letter is six steps up, C, and pitch class
  // 1 becomes C♯. Without a matching step the plain note name is used. The chord type matters as
  // well: pitch class 8 in A minor is G♯ as a diminished root but A♭ as a major one.
  const Case cases[] = {
      {8, "°", {}, "A minor", "G♯°"},
      {4, "", 8, "A minor", "E/G♯"},
      {8, "", {}, "A minor", "A♭"},
      {11, "°", {}, "C major", "B°"},
      {1, "°", {}, "C major", "C♯°"},
      {6, "m7♭5", {}, "C major", "F♯m7♭5"},
      {0, "", 4, "C major", "C/E"},
      {0, "", 7, "C major", "C/G"},
      {7, "7", 5, "C major", "G7/F"},
      {3, "", 10, "C minor", "E♭/B♭"},
      {1, "", {}, "E♭ major", "D♭"},
      {1, "m", {}, "A major", "C♯m"},
      {0, "", 4, "", "C/E"},
      {8, "°", {}, "", "A♭°"},
      {11, "°", 5, "C major", "B°/F"},       // the diminished fifth is a fifth
      {5, "", 0, "F♯ major", "F/C"},         // root without a letter: bass by note name
      {2, "m", 1, "D minor", "Dm/C♯"},       // the major seventh is a seventh step
      {0, "maj7", 2, "C major", "Cmaj7/D"},  // no step for a ninth
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chord_name(c.root, c.suffix, c.bass, c.key), c.name)
        << c.root << c.suffix << " in " << c.key;
  }
}

// A class is twelve times the quality's index plus the root: 57 is 4 * 12 + 9. Seven qualities
// fill 0 to 83, so 84 and -1 lie just outside and give an empty suffix, while the root of -1 still
// wraps to 11.
TEST(Names, ChordClasses) {
  EXPECT_EQ(kChordSuffixes.size(), 7u);
  EXPECT_EQ(chord_class(ChordQuality::minor7, 9), 57);
  EXPECT_EQ(chord_class_root(57), 9);
  EXPECT_EQ(chord_class_suffix(57), "m7");
  EXPECT_EQ(chord_class_suffix(chord_class(ChordQuality::half_diminished, 0)), "m7♭5");
  EXPECT_EQ(chord_class_suffix(84), "");
  EXPECT_EQ(chord_class_suffix(-1), "");
  EXPECT_EQ(chord_class_root(-1), 11);
}

// The root is the first character plus the ♯ and ♭ signs after it. Plain "#" and "b" go to the
// suffix, so names typed in ASCII need converting first. A slash with nothing after it gives an
// empty bass, which is distinct from no bass at all.
TEST(Names, SplitChordName) {
  EXPECT_EQ(split_chord_name("F♯m7♭5/C"), (ChordNameParts{"F♯", "m7♭5", "C"}));
  EXPECT_EQ(split_chord_name("C/"), (ChordNameParts{"C", "", ""}));
  EXPECT_EQ(split_chord_name("Am"), (ChordNameParts{"A", "m", std::nullopt}));
  EXPECT_EQ(split_chord_name("C#m"), (ChordNameParts{"C", "#m", std::nullopt}));
  EXPECT_EQ(split_chord_name("Bbm"), (ChordNameParts{"B", "bm", std::nullopt}));
  EXPECT_EQ(split_chord_name("E♭♭"), (ChordNameParts{"E♭♭", "", std::nullopt}));
  EXPECT_EQ(split_chord_name("/E"), (ChordNameParts{"", "", "E"}));
  EXPECT_EQ(split_chord_name("°7"), (ChordNameParts{"°", "7", std::nullopt}));  // first code point
}

// A flat after a capital note letter is replaced by the sharp name of the same pitch, and names
// that land on a white key lose their accidental: E♯ is F, C♭ is B. The rest of the text, ASCII
// "Bb" included, is left alone.
TEST(Names, RespellSharps) {
  EXPECT_EQ(respell_sharps("B♭m7/D♭"), "A♯m7/C♯");
  EXPECT_EQ(respell_sharps("E♯"), "F");
  EXPECT_EQ(respell_sharps("D♭ major"), "C♯ major");
  EXPECT_EQ(respell_sharps("Dm"), "Dm");
  EXPECT_EQ(respell_sharps("C♭ and B♯, Bb"), "B and C, Bb");
  EXPECT_EQ(respell_sharps("Gm7♭5"), "Gm7♭5");  // ♭5 follows a digit, not a letter
  EXPECT_EQ(respell_sharps("Ä♭ x♯"), "Ä♭ x♯");
}

// The numeral comes from the semitones between tonic and root, its case from the third, with ° for
// diminished chords. Sevenths and the bass are dropped: "Fmaj7/A" is just IV.
TEST(Names, RomanNumerals) {
  const std::pair<std::string_view, std::string_view> in_c_major[] = {
      {"Am", "vi"},       {"B°", "vii°"},    {"Bm7♭5", "vii°"}, {"E♭maj7", "♭III"},
      {"F♯m7♭5", "♯iv°"}, {"G7", "V"},       {"Dm7", "ii"},     {"C", "I"},
      {"Bdim", "vii°"},   {"Fmaj7/A", "IV"}, {"D♭", "♭II"},
  };
  for (auto [chord, numeral] : in_c_major) EXPECT_EQ(roman_numeral(chord, "C major"), numeral);
  // Counted from the named tonic in minor keys too.
  EXPECT_EQ(roman_numeral("Am", "A minor"), "i");
  EXPECT_EQ(roman_numeral("E7", "A minor"), "V");
  // C is three semitones above A, so it is ♭III here just as E♭ is in C major, although it belongs
  // to the key.
  EXPECT_EQ(roman_numeral("C", "A minor"), "♭III");
  // An empty text is the answer whenever the key or chord can't be read; a key without its mode
  // counts as unreadable.
  EXPECT_EQ(roman_numeral("Am", ""), "");
  EXPECT_EQ(roman_numeral("Am", "C"), "");
  EXPECT_EQ(roman_numeral("Am", "H major"), "");
  EXPECT_EQ(roman_numeral("Xm", "C major"), "");
  EXPECT_EQ(roman_numeral("", "C major"), "");
}

// Without a space and mode the text comes back unchanged. The mode is not compared as a whole
// word, so "minorish" still counts as minor.
TEST(Names, ShortKeyName) {
  EXPECT_EQ(short_key_name("A minor"), "Am");
  EXPECT_EQ(short_key_name("F♯ minor"), "F♯m");
  EXPECT_EQ(short_key_name("C major"), "C");
  EXPECT_EQ(short_key_name("Cmajor"), "Cmajor");
  EXPECT_EQ(short_key_name("D minorish"), "Dm");
}

}  // namespace
}  // namespace zib
