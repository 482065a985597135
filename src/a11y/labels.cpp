/*
 * Turns one element of the window, with the app state at that moment, into the role, words, value
 * and states a screen reader is given. accessible_label switches on the element's kind, builds a
 * label through labelled, button or toggled, and then adds the value and states that kind needs.
 * The texts for times, keys and chords come from helpers that take plain arguments and need no
 * AppState. Nothing here changes the app or remembers an earlier call, so a label must be built
 * again when the state changes.
 */
#include "a11y/labels.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.h"
#include "draw/frame_view.h"
#include "music/names.h"

namespace zib {

namespace {

using platform::A11yRole;

// Expects whole seconds, so the cast drops no fraction. Minutes do not roll over into hours: 3700
// gives "61:40".
std::string minutes_seconds(double rounded_s) {
  const auto s = sat_cast<std::uint64_t>(rounded_s);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The labels of accessible_label all pass through here, which is what keeps no-break spaces out of
// them. A value set later by the caller is not converted.
AccessibleLabel labelled(A11yRole role, std::string text) {
  AccessibleLabel l;
  l.role = role;
  l.label = plain_spaces(text);
  return l;
}

AccessibleLabel button(std::string text) {
  return labelled(A11yRole::button, std::move(text));
}

// Stores false as well as true: an empty state means "cannot be toggled", which is not the same as
// "off".
AccessibleLabel toggled(A11yRole role, std::string text, bool on) {
  AccessibleLabel l = labelled(role, std::move(text));
  l.toggled = on;
  return l;
}

// "♭III" -> "flat three", "vii°" -> "diminished seven", "ii" -> "minor two".
std::string spoken_degree(std::string numeral) {
  // The accidental has to go first, because the test for a minor degree looks at the first byte.
  // Both signs take three bytes in UTF-8.
  std::string accidental;
  if (numeral.starts_with("\u266D")) {
    accidental = "flat ";
    numeral.erase(0, 3);
  } else if (numeral.starts_with("\u266F")) {
    accidental = "sharp ";
    numeral.erase(0, 3);
  }
  // Quality is read before the letters are raised, since lower case is the sole mark of a minor
  // degree. The degree sign is tested first, so "vii°" is diminished and not minor.
  std::string quality;
  if (numeral.ends_with("\u00B0")) {
    quality = "diminished ";
  } else if (!numeral.empty() && numeral[0] >= 'a' && numeral[0] <= 'z') {
    quality = "minor ";
  }
  while (numeral.ends_with("\u00B0")) numeral.erase(numeral.size() - 2);
  // With the degree signs gone (two bytes each in UTF-8), raising the letters lets one table serve
  // both cases.
  std::ranges::transform(numeral, numeral.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  static constexpr std::pair<std::string_view, std::string_view> words[] = {
      {"I", "one"},  {"II", "two"}, {"III", "three"}, {"IV", "four"},
      {"V", "five"}, {"VI", "six"}, {"VII", "seven"}};
  for (auto [roman, word] : words) {
    if (numeral == roman) return quality + accidental + std::string(word);
  }
  // A numeral outside the table keeps its own text behind the words found so far: "v7" gives
  // "minor V7".
  return quality + accidental + numeral;
}

// Counts bars of four beats from 1. At 120 BPM with the first beat at 0.5 s and no phase, a bar
// lasts 2 s, so a chord from 4.5 s to 8.5 s gives "bars 3 to 4".
std::optional<std::string> bars_text(const Recording& clip, const ChordSpan& chord) {
  if (!clip.bpm || *clip.bpm <= 0 || !clip.first_beat_s) return std::nullopt;
  const double tempo = clip.tempo_bpm ? *clip.tempo_bpm : double(*clip.bpm);
  const double beat = 60 / tempo;
  // Bar 1 starts this many beats after the first beat; a missing or negative phase counts as 0.
  const double phase = double(std::max<std::int64_t>(clip.bar_phase_beats.value_or(0), 0));
  const double origin = *clip.first_beat_s + phase * beat;
  const double bar = 4 * beat;
  // The small slack lets a start on a bar line count as that bar in spite of rounding: 1.9999999
  // bars gives bar 3, not 2. A chord that starts before bar 1 is reported from bar 1.
  const auto first = std::max<std::int64_t>(
      sat_cast<std::int64_t>(std::floor((chord.start - origin) / bar + 1e-6)) + 1, 1);
  // Here the slack is subtracted, so a chord that ends on a bar line does not reach into the next
  // bar: 4.0000001 gives 4. The lower limit keeps a chord of no length in its own bar.
  const auto last = std::max<std::int64_t>(
      sat_cast<std::int64_t>(std::ceil((chord.end - origin) / bar - 1e-6)), first);
  if (last > first) return fmt::format("bars {} to {}", first, last);
  return fmt::format("bar {}", first);
}

}  // namespace

// The no-break space is two bytes in UTF-8 and shrinks to one. The search goes on from the same
// place, so several in a row are all replaced.
std::string plain_spaces(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find("\u00A0"); at != std::string::npos; at = out.find("\u00A0", at))
    out.replace(at, 2, " ");
  return out;
}

// NaN is tested before the maximum is taken, because std::max(NaN, 0.0) returns NaN. NaN and
// negative lengths both give "0:00".
std::string clip_length_text(double seconds) {
  return minutes_seconds(std::isnan(seconds) ? 0 : round_half_away(std::max(seconds, 0.0)));
}

// Rounds the size and adds the sign afterwards. The limit keeps a minus off a zero: -0.4 gives
// "0:00", while -3.2 gives "−0:03". NaN fails the comparison and gets no sign.
std::string signed_time_text(double seconds) {
  const std::string text =
      minutes_seconds(std::isnan(seconds) ? 0 : round_half_away(std::abs(seconds)));
  return seconds < -0.5 ? "\u2212" + text : text;
}

// Channels count from 0 in the code and from 1 in the text: channel 2 gives "Input 3", or "Inputs
// 3–4" for a pair. The space after the word is a no-break space.
std::string input_label(std::uint32_t first_channel, bool single) {
  if (single) return fmt::format("Input\u00A0{}", first_channel + 1);
  return fmt::format("Inputs\u00A0{}\u2013{}", first_channel + 1, first_channel + 2);
}

// Splits at the last space and checks the mode alone, with case counting. The tonic may be empty
// or nonsense; key_tonic_pitch_class rejects one without a letter from A to G in front.
std::optional<std::pair<std::string, bool>> split_key_text(std::string_view text) {
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view mode = text.substr(space + 1);
  if (mode != "minor" && mode != "major") return std::nullopt;
  return std::pair{std::string(text.substr(0, space)), mode == "minor"};
}

// Gives semitones above C, from 0 to 11. Accidentals add up, and other bytes after the letter are
// passed over.
std::optional<int> key_tonic_pitch_class(std::string_view tonic) {
  static constexpr int letters[] = {9, 11, 0, 2, 4, 5, 7};  // A to G
  if (tonic.empty() || tonic[0] < 'A' || tonic[0] > 'G') return std::nullopt;
  int pc = letters[tonic[0] - 'A'];
  for (std::size_t i = 1; i < tonic.size();) {
    const std::string_view rest = tonic.substr(i);
    if (rest.starts_with("\u266D")) {
      --pc, i += 3;
    } else if (rest.starts_with("\u266F")) {
      ++pc, i += 3;
    } else {
      if (rest[0] == 'b') --pc;
      if (rest[0] == '#') ++pc;
      ++i;
    }
  }
  // The remainder of a negative number is negative in C++, so 12 is added and the remainder taken
  // again: "C♭" goes from -1 to 11, "B♯" from 12 to 0.
  return ((pc % 12) + 12) % 12;
}

// Picks the most telling sentence that holds: relative key, then same root, then a plain offer. If
// either key cannot be split, the hint claims no relation.
std::string key_alternative_hint(std::string_view key, std::string_view alternative) {
  const auto k = split_key_text(key), a = split_key_text(alternative);
  if (!k || !a) return fmt::format("Click to use {}", alternative);
  // Two keys of the same mode can be neither relative nor parallel, so they skip the tests below.
  if (k->second == a->second) return fmt::format("Could be {}. Click to use it", alternative);
  const std::string_view mode = a->second ? "minor" : "major";
  const auto pk = key_tonic_pitch_class(k->first), pa = key_tonic_pitch_class(a->first);
  if (pk && pa) {
    // Measured upwards from the minor tonic to the major one, whichever of the two is the current
    // key. A minor and C major give 0 - 9 = -9, which wraps to 3, the distance between relative
    // keys.
    const int d = (((k->second ? *pa - *pk : *pk - *pa) % 12) + 12) % 12;
    if (d == 3) return fmt::format("Could be the relative {}. Click to use {}", mode, alternative);
  }
  // Compares the spelling of the roots, not their pitch, so "C♯" and "D♭" do not count as the same
  // root.
  if (k->first == a->first)
    return fmt::format("Could be {}, same root. Click to use {}", mode, alternative);
  return fmt::format("Could be {}. Click to use it", alternative);
}

// The degree is worked out from the stored chord name, not from the spelling in sharps. A clip
// without a key, or a chord without a numeral, leaves the degree out; an unknown tempo leaves the
// bars out.
std::optional<std::string> chord_spoken_name(const Recording& clip, std::size_t chord_index) {
  const std::vector<ChordSpan> chords = clip_chords(clip);
  if (chord_index >= chords.size()) return std::nullopt;
  const ChordSpan& chord = chords[chord_index];
  std::string spoken = respell_sharps(chord.name);
  if (clip.key) {
    if (std::string numeral = roman_numeral(chord.name, *clip.key); !numeral.empty())
      spoken += ", " + spoken_degree(std::move(numeral));
  }
  if (auto bars = bars_text(clip, chord)) spoken += ", " + *bars;
  return spoken;
}

std::optional<AccessibleLabel> accessible_label(const AppState& app, const UiElement& element) {
  const Settings& s = app.settings;
  const Recording* clip = selected_recording(app);
  // While a take runs, the source and the rows are disabled and the record and play buttons change
  // their meaning.
  const bool idle = !take_active(app.take);
  switch (element.kind) {
    case UiKind::ListIcon:
      return button("Show or hide the clip list");
    case UiKind::Source: {
      AccessibleLabel l = button("Choose what to record");
      l.value = source_label(app);
      l.disabled = !idle;
      return l;
    }
    case UiKind::Record:
      return button(idle ? "Record" : "Stop and keep");
    case UiKind::Search: {
      AccessibleLabel l = labelled(A11yRole::search_field, "Search clips");
      l.value = app.panes.search_field.text;
      return l;
    }
    case UiKind::SearchClear:
      return button("Clear search");
    case UiKind::Row: {
      // An index past the records gives no label instead of a read outside the vector.
      if (element.index >= app.library.records.size()) return std::nullopt;
      const Recording& row = app.library.records[element.index];
      // The length is that of the trimmed part, since in_f and out_f are fractions of the
      // duration: 0.25 to 0.75 of 150 s is spoken as "1:15".
      AccessibleLabel l =
          labelled(A11yRole::list_item,
                   row.title + ", " + clip_length_text((row.out_f - row.in_f) * row.duration));
      l.selected = app.selected == element.index;
      l.disabled = !idle;
      return l;
    }
    case UiKind::Play:
      // One button serves two jobs: the player when no take is active, and the take itself while
      // one is.
      if (idle) return button(app.panes.player_exists ? "Pause" : "Play");
      return button(app.take.paused_at ? "Resume" : "Pause");
    case UiKind::AutoTrim:
      return toggled(A11yRole::button, "Auto-trim", s.auto_trim);
    case UiKind::Delete:
      return button("Move to Trash");
    case UiKind::Share:
      return button("Share");
    case UiKind::Export:
      return button("Export");
    case UiKind::Discard:
      return button("Discard");
    case UiKind::Waveform:
      return button("Waveform");
    case UiKind::Chord: {
      if (!clip) return std::nullopt;
      auto spoken = chord_spoken_name(*clip, element.index);
      if (!spoken) return std::nullopt;
      return button(*spoken);
    }
    case UiKind::Handle: {
      if (!clip) return std::nullopt;
      const bool start = element.side == HandleSide::Start;
      const double p = start ? clip->in_f : clip->out_f;
      // Time counts from silence_start, also a fraction of the duration, so a handle before it is
      // negative: (0.10 - 0.15) * 60 s gives "−0:03".
      const std::string t = signed_time_text((p - clip->silence_start) * clip->duration);
      AccessibleLabel l = labelled(A11yRole::slider, (start ? "Trim start, " : "Trim end, ") + t);
      l.value = t;
      l.adjustable = true;
      return l;
    }
    case UiKind::FirstRunButton: {
      if (!app.first_run_screen) return std::nullopt;
      static constexpr const char* texts[] = {"Allow audio recording", "Open System Settings",
                                              "Let's go"};
      // A step outside 0 to 2 takes the nearest text, which keeps the index inside the array.
      return button(texts[std::clamp(app.first_run_step, 0, 2)]);
    }
    case UiKind::KeyAlt:
      if (!clip || !clip->key || !clip->key_alt) return std::nullopt;
      return button(key_alternative_hint(*clip->key, *clip->key_alt));
    case UiKind::TempoAlt:
      if (!clip || !clip->bpm || !clip->bpm_alt) return std::nullopt;
      // Only the order of the two tempos is compared, not their ratio: 140 against 70 is "double".
      return button(fmt::format("Could be {} time. Click to use {} BPM",
                                *clip->bpm_alt > *clip->bpm ? "double" : "half", *clip->bpm_alt));
    case UiKind::RowMenu: {
      // The position in this array is the menu row's index, so the order must match the menu's
      // layout.
      static constexpr const char* texts[] = {"Rename", "Show in Explorer", "Export Audio\u2026",
                                              "Copy", "Delete"};
      if (element.index > 4) return std::nullopt;
      return labelled(A11yRole::menu_item, texts[element.index]);
    }
    case UiKind::MenuLoop:
      // Looping is not kept per clip yet, so no clip loops.
      return toggled(A11yRole::menu_item_check_box, "Loop", false);
    case UiKind::MenuCrop:
      return labelled(A11yRole::menu_item, "Crop");
    case UiKind::MenuNewClip:
      return labelled(A11yRole::menu_item, "Save as new clip");
    case UiKind::MenuRestore:
      return labelled(A11yRole::menu_item, "Restore full take");
    case UiKind::Undo:
      return button("Undo");
    case UiKind::ExportCopy:
      return labelled(A11yRole::menu_item, "Copy audio");
    case UiKind::ExportAudio:
      return labelled(A11yRole::menu_item, "Export audio");
    case UiKind::ExportMidi:
      return labelled(A11yRole::menu_item, "Export chords as MIDI");
    case UiKind::ExportBoth:
      return labelled(A11yRole::menu_item, "Export audio and MIDI");
    case UiKind::Format: {
      // The two arrays run in parallel: the same index picks the spoken name and the id compared
      // with the setting.
      static constexpr const char* names[] = {"WAV", "MP3", "AIFF", "M4A"};
      static constexpr const char* ids[] = {"wav", "mp3", "aiff", "m4a"};
      if (element.index > 3) return std::nullopt;
      return toggled(A11yRole::button, names[element.index], s.export_format == ids[element.index]);
    }
    case UiKind::ShareItem: {
      static constexpr const char* texts[] = {"AirDrop", "Mail", "Messages", "Notes"};
      if (element.index > 3) return std::nullopt;
      return labelled(A11yRole::menu_item, texts[element.index]);
    }
    case UiKind::ShareFinder:
      return labelled(A11yRole::menu_item, "Show in Explorer");
    case UiKind::SettingsClose:
      return button("Close");
    case UiKind::SettingShortcut: {
      AccessibleLabel l = button("Record shortcut");
      l.value = s.record_shortcut;
      return l;
    }
    case UiKind::SettingMenuBar:
      return toggled(A11yRole::toggle_switch, "Show in the tray", s.shows_in_menu_bar);
    case UiKind::SettingNormalize:
      return toggled(A11yRole::toggle_switch, "Normalize volume", s.normalize_volume);
    case UiKind::SettingQuality: {
      AccessibleLabel l = button("Export quality");
      l.value = s.export_quality;
      return l;
    }
    case UiKind::SettingUsage:
      return toggled(A11yRole::toggle_switch, "Share anonymous usage", s.share_usage);
    case UiKind::MacPart:
      return toggled(A11yRole::toggle_switch, "Sound from this computer", s.mac_sound_on);
    case UiKind::AllMacAudio: {
      AccessibleLabel l = labelled(A11yRole::list_box_option, "All audio");
      // No stored source means all audio. An empty source_bundle_id equals no key in the App case
      // below, so this option and an app are not selected together.
      l.selected = !s.source_bundle_id;
      return l;
    }
    case UiKind::App: {
      const auto& sessions = app.sources.audio_sessions;
      // An app without a session in the list is still spoken, by its key, whereas a missing
      // microphone below gets no label.
      auto it = std::ranges::find(sessions, element.text, &AudioSession::key);
      AccessibleLabel l =
          labelled(A11yRole::list_box_option, it != sessions.end() ? it->name : element.text);
      l.selected = s.source_bundle_id == element.text;
      return l;
    }
    case UiKind::InputsPart:
      return toggled(A11yRole::toggle_switch, "Mics and inputs", s.mic_on);
    case UiKind::Input: {
      const auto& mics = app.sources.microphones;
      auto it = std::ranges::find(mics, element.text, &Microphone::id);
      if (it == mics.end()) return std::nullopt;
      AccessibleLabel l = labelled(A11yRole::radio_button, it->name);
      // Without a stored device the first microphone counts as selected. A stored device that is
      // not in the list leaves the listed ones unselected.
      l.selected = s.mic_device ? *s.mic_device == element.text : it == mics.begin();
      l.disabled = !s.mic_on;
      return l;
    }
    case UiKind::TrySong:
      return button("Try it with a song: Lumenfall by Orrin");
    case UiKind::AudioSettings:
      return button("Open System Settings");
    case UiKind::InputPair:
      // The stored channel pair joins the value once inputs keep one.
      return button("Inputs");
    default:
      // ZoomRow, Navigator, WaveChord, the chord list's rows (no layout of
      // them here), the alert and update buttons (their own windows),
      // RowMenuOutside, Scrim, Peek and ToastCard.
      return std::nullopt;
  }
}

}  // namespace zib
