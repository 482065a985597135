// The key and tempo alternatives, the loop toggle and chords saved as MIDI,
// headless: fake ports and shell, real files in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/alternatives.h"
#include "app/app.h"
#include "app/fake_shell.h"
#include "app/fakes.h"
#include "app/shell_app_fixture.h"
#include "app/notices.h"
#include "app/playback.h"
#include "app/undo.h"
#include "draw/frame_view.h"
#include "draw/transient_hints.h"
#include "log/alert.h"
#include "log/log.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Swaps a clip's key and tempo for their stored alternatives, toggles its loop and saves its
// chords, then checks the clip and the files left behind. Clips are parsed from JSON text and
// compared after being written back as JSON, so keyPicked or fullTake is checked in stored form. A
// MIDI save runs in stages: export_chords_midi opens a dialog in the fake shell, the test calls
// the answer kept there, and the posted events are drained into the app on the test's own thread.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string read_all(const fs::path& p) {
  return platform::read_file(p).value_or("<missing>");
}

struct Alternatives : test::ShellAppTest {

  // An analysed four-second clip at 120 BPM with two chords.
  Recording& add_clip(std::string_view analysis_members = "") {
    // Doubled braces are literal for fmt::format; the single pair after analysisVersion takes the
    // extra members, which is why each extra text begins with a comma.
    std::string text = fmt::format(
        R"({{"id":"A0000000-0000-4000-8000-000000000001","title":"Song","createdAt":"2026-01-01T10:00:00Z",)"
        R"("duration":4.0,"micUsed":false,"silenceStart":0.0,"silenceEnd":0.0,"inF":0.0,"outF":1.0,)"
        R"("masterFile":"A0000000-0000-4000-8000-000000000001.caf","analyzed":true,)"
        R"("key":"E major","keyAlt":"D♭ major","bpm":120,"bpmAlt":60,"analysisVersion":26{}}})",
        analysis_members);
    auto rec = parse_recording_text(text);
    // EXPECT and not ASSERT, which can't return from a function that gives back a reference. A
    // failed parse goes on with an empty Recording.
    EXPECT_TRUE(rec.has_value()) << (rec ? "" : rec.error().text);
    app.library.records.push_back(rec ? *rec : Recording{});
    app.selected = 0;
    return app.library.records.back();
  }
  const Recording& clip() const { return app.library.records.at(0); }
  json::Value written() const { return clip_to_value(clip()); }
  // The pointer leads into last_written_, which the next call replaces, so use it before calling
  // again. Null means the clip writes no such member.
  const json::Value* member(std::string_view key) const {
    last_written_ = written();
    return last_written_.find(key);
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const UndoEntry& e : app.history.undo_stack)
      out.push_back(std::get<undo_entry::Edit>(e).label);
    return out;
  }
  // Events posted while another is handled are drained too. The unchecked cast needs a queue that
  // holds nothing but AppEvents.
  void deliver_posted() {
    while (auto e = loop.queue().pop())
      handle_app_event(app, loop, std::move(*static_cast<AppEvent*>(e.get())));
  }
  // With no dialog waiting, the ASSERT leaves just this helper and the calling test goes on.
  // Whatever the answer posts is handled before the return.
  void answer_dialog(const fs::path& chosen) {
    ASSERT_TRUE(shell->answer);
    shell->answer(chosen);
    deliver_posted();
  }

 private:
  mutable json::Value last_written_;
};

TEST_F(Alternatives, KeyAlternativeTwiceComesBackWithTheChordNamesOfEachKey) {
  // The list mixes a plain name, a name with a bass note, "N" and a bare 7; the last two must pass
  // through unchanged.
  add_clip(R"(,"chords":[{"end":1.0,"name":"C♯m","start":0.0},)"
           R"({"end":2.0,"name":"F♯/G♯","start":1.0,"confidence":0.5},)"
           R"({"end":3.0,"name":"N","start":2.0},7],)"
           R"("fullTake":{"duration":8.0,"chords":[{"end":1.0,"name":"G♯","start":0.0}]})");
  const json::Value original = written();

  use_key_alternative(app);
  EXPECT_EQ(clip().key, "D♭ major");
  EXPECT_EQ(clip().key_alt, "E major");
  EXPECT_EQ(*member("keyPicked"), json::Value(true));
  // Sharps become flats with the key: C♯m turns into D♭m, and F♯/G♯ into G♭/A♭ on both sides of
  // the slash.
  EXPECT_EQ(*member("chords"), parse(R"([{"end":1.0,"name":"D♭m","start":0.0},)"
                                     R"({"confidence":0.5,"end":2.0,"name":"G♭/A♭","start":1.0},)"
                                     R"({"end":3.0,"name":"N","start":2.0},7])"));
  EXPECT_EQ(*member("fullTake")->find("chords"), parse(R"([{"end":1.0,"name":"A♭","start":0.0}])"));

  use_key_alternative(app);
  json::Value back = original;
  // Two swaps undo each other except for the mark: keyPicked was absent and is now stored as
  // false.
  back.as_object().insert_or_assign("keyPicked", json::Value(false));
  EXPECT_EQ(written(), back);
  EXPECT_EQ(labels(), (std::vector<std::string>{"Key", "Key"}));
  EXPECT_TRUE(app.library_save.library_save_deadline);

  undo(app);
  EXPECT_EQ(clip().key, "D♭ major");
}

TEST_F(Alternatives, OnlyTheBooleanTrueCountsAsPicked) {
  struct Case {
    const char* stored;  // the member as the file holds it, or none
    bool picked_after;
  };
  // Each swap flips the mark. "yes" and 1 count as not picked and so turn into true.
  for (const Case c :
       {Case{"", true}, Case{R"(,"keyPicked":true)", false}, Case{R"(,"keyPicked":false)", true},
        Case{R"(,"keyPicked":"yes")", true}, Case{R"(,"keyPicked":1)", true}}) {
    SCOPED_TRACE(c.stored);
    // clip() reads record 0, so the previous case's clip has to go first.
    app.library.records.clear();
    add_clip(c.stored);
    use_key_alternative(app);
    EXPECT_EQ(*member("keyPicked"), json::Value(c.picked_after));
  }
}

TEST_F(Alternatives, TempoAlternativeSwapsEachPairAndAnAbsentSideStaysAbsent) {
  add_clip(R"(,"tempo":121.5,"firstBeat":0.25,"firstBeatAlt":0.75,"barPhase":1,)"
           R"("fullTake":{"duration":8.0,"firstBeat":1.25,"firstBeatAlt":1.75,"barPhase":3})");
  app.playback.paused_at = 1.0;
  use_tempo_alternative(app);
  EXPECT_EQ(clip().bpm, 60);
  EXPECT_EQ(clip().bpm_alt, 120);
  const json::Value w = written();
  // 121.5 moves to tempoAlt and tempo is removed, not written as null; barPhase 1 goes the same
  // way below.
  EXPECT_EQ(w.find("tempo"), nullptr);
  EXPECT_EQ(*w.find("tempoAlt"), json::Value(121.5));
  EXPECT_EQ(*w.find("firstBeat"), json::Value(0.75));
  EXPECT_EQ(*w.find("firstBeatAlt"), json::Value(0.25));
  EXPECT_EQ(w.find("barPhase"), nullptr);
  EXPECT_EQ(*w.find("barPhaseAlt"), json::Value(1));
  EXPECT_EQ(*w.find("bpmPicked"), json::Value(true));
  // The crop's full take keeps the first beat of the tempo in use for a restore.
  EXPECT_EQ(*w.find("fullTake"),
            parse(R"({"barPhaseAlt":3,"duration":8.0,"firstBeat":1.75,"firstBeatAlt":1.25})"));
  EXPECT_FALSE(app.playback.paused_at);  // playback stopped
  EXPECT_EQ(labels(), std::vector<std::string>{"Tempo"});

  // A full take without an alternative first beat is left alone.
  app.library.records.clear();
  add_clip(R"(,"fullTake":{"duration":8.0,"firstBeat":1.25,"barPhase":3})");
  use_tempo_alternative(app);
  // barPhase stays under its own name too: without firstBeatAlt nothing in the full take is
  // swapped.
  EXPECT_EQ(*member("fullTake"), parse(R"({"barPhase":3,"duration":8.0,"firstBeat":1.25})"));
}

TEST_F(Alternatives, AClipWithoutAlternativesOrDuringATakeIsLeftAlone) {
  Recording& rec = add_clip(R"(,"tempo":120.0)");
  rec.key_alt.reset();
  rec.bpm_alt.reset();
  const json::Value before = written();
  use_key_alternative(app);
  use_tempo_alternative(app);
  EXPECT_EQ(written(), before);

  app.library.records.clear();
  add_clip();
  // This clip has both alternatives, so the running take is what holds the calls back.
  app.take.phase = TakePhase::starting;
  use_key_alternative(app);
  use_tempo_alternative(app);
  toggle_loop(app);
  EXPECT_EQ(clip().key, "E major");
  EXPECT_EQ(clip().bpm, 120);
  EXPECT_TRUE(app.playback.looping_clips.empty());
  EXPECT_TRUE(app.history.undo_stack.empty());
}

TEST_F(Alternatives, LoopFollowsThePlayerUnlessAChordSpanPlays) {
  add_clip();
  const std::string id = clip().id;
  app.playback.player = std::make_unique<Player>();
  toggle_loop(app);
  EXPECT_TRUE(app.playback.looping_clips.contains(id));
  EXPECT_TRUE(app.playback.player->cells->looping);
  EXPECT_TRUE(transient_hints(app, pane_layout(1200, 760, false), fakes.clock->now()).loop_on);

  // A chord span plays once: only the set changes.
  app.playback.playing_chord = 0;
  toggle_loop(app);
  EXPECT_FALSE(app.playback.looping_clips.contains(id));
  // Still true from the first toggle: the second left the player's cell as it was.
  EXPECT_TRUE(app.playback.player->cells->looping);
  EXPECT_FALSE(transient_hints(app, pane_layout(1200, 760, false), fakes.clock->now()).loop_on);
  EXPECT_TRUE(app.history.undo_stack.empty());  // not an edit of the clip

  // Switched on while the clip was loading: the player that arrives loops.
  app.playback.player.reset();
  app.playback.playing_chord.reset();
  app.playback.pending_load = 7;
  toggle_loop(app);
  // The 7 matches pending_load, which marks this player as the one awaited; its looping state then
  // follows the set.
  on_player_loaded(app, PlayerLoaded{7, id, LoadedPlayer{std::make_unique<Player>(), nullptr, 0}});
  ASSERT_TRUE(app.playback.player);
  EXPECT_TRUE(app.playback.player->cells->looping);
}

// At 120 BPM a beat lasts 0.5 s, so each two-second chord covers four beats, counted from the
// first beat at 0.
constexpr std::string_view kMidiClip =
    R"(,"tempo":120.0,"firstBeat":0.0,"chords":[{"end":2.0,"name":"C","start":0.0},)"
    R"({"end":4.0,"name":"G","start":2.0}])";

TEST_F(Alternatives, ChordsAsMidiAreSavedWhereTheDialogSays) {
  add_clip(kMidiClip);
  app.surfaces.export_menu_open = true;
  export_chords_midi(app);
  EXPECT_FALSE(app.surfaces.export_menu_open);
  ASSERT_EQ(shell->dialogs.size(), 1u);
  EXPECT_EQ(shell->dialogs[0].suggested_name, "Song - Emaj 120 bpm.mid");
  EXPECT_EQ(shell->dialogs[0].filter, (std::pair<std::string, std::string>{"MID", "*.mid"}));

  // Not created here: the save has to make the folder itself.
  const fs::path out = env.root() / "out";
  answer_dialog(out / "x.mid");
  EXPECT_EQ(read_all(out / "x.mid").substr(0, 4), "MThd");
  EXPECT_EQ(app.settings.save_folder, out.string());
  ASSERT_TRUE(app.export_flash);
  EXPECT_EQ(app.export_flash->text, "Saved");
  EXPECT_EQ(app.usage.queue.back().find("e")->as_string(), "midi_exported");

  // A cancelled dialog writes nothing.
  shell->answer = nullptr;
  export_chords_midi(app);
  // The old answer was emptied before the export, so this one belongs to the second dialog;
  // nullopt is a cancel.
  shell->answer(std::nullopt);
  deliver_posted();
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(Alternatives, TheMidiPathAlwaysEndsInMidAndAnotherFileThereIsReplacedOnlyWhenAsked) {
  add_clip(kMidiClip);
  const fs::path out = env.root() / "out";
  fs::create_directories(out);
  std::ofstream(out / "Song.wav") << "audio";
  std::ofstream(out / "Keep.mid") << "mine";
  auto save_as = [&](const fs::path& chosen) {
    export_chords_midi(app);
    answer_dialog(chosen);
  };

  // The dialog asked about "Song.wav", not the file written.
  save_as(out / "Song.wav");
  EXPECT_EQ(read_all(out / "Song.wav"), "audio");
  EXPECT_EQ(read_all(out / "Song.wav.mid").substr(0, 4), "MThd");
  save_as(out / "Upper.MID");
  EXPECT_EQ(read_all(out / "Upper.MID").substr(0, 4), "MThd");

  // "Keep" turns into "Keep.mid", a name the dialog did not ask about, so the app has to ask
  // before replacing it.
  save_as(out / "Keep");
  ASSERT_EQ(app.alert_queue.size(), 1u);
  EXPECT_EQ(app.alert_queue[0].title, "“Keep.mid” already exists");
  EXPECT_EQ(app.alert_queue[0].second_label, "Cancel");
  // False is the second button, Cancel; true further down agrees to replace the file.
  answer_alert(app, loop, false);
  EXPECT_EQ(read_all(out / "Keep.mid"), "mine");
  save_as(out / "Keep");
  answer_alert(app, loop, true);
  EXPECT_EQ(read_all(out / "Keep.mid").substr(0, 4), "MThd");
  EXPECT_FALSE(fs::exists(out / "Keep"));
}

TEST_F(Alternatives, AMidiFileThatCannotBeWrittenAlertsAndIsNotRemembered) {
  add_clip(kMidiClip);
  std::vector<std::pair<std::string, std::string>> alerts;
  AlertSink previous = set_alert_sink(
      [&](std::string title, std::string body) { alerts.emplace_back(title, body); });
  // A file where a folder is needed makes the write fail whatever rights the test runs with.
  std::ofstream(env.root() / "plain") << "not a folder";
  export_chords_midi(app);
  answer_dialog(env.root() / "plain" / "x.mid");
  // Put back before the ASSERT: an early return would leave a sink that refers to the local
  // alerts.
  set_alert_sink(std::move(previous));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Couldn’t save the chords");
  EXPECT_TRUE(alerts[0].second.ends_with(".")) << alerts[0].second;
  EXPECT_GT(alerts[0].second.size(), 1u);
  EXPECT_FALSE(app.settings.save_folder);
  EXPECT_FALSE(app.export_flash);
}

TEST_F(Alternatives, NoMidiBytesOpenNoDialog) {
  // No first beat: the chords cannot be laid on a grid.
  add_clip(R"(,"tempo":120.0,"chords":[{"end":2.0,"name":"C","start":0.0}])");
  export_chords_midi(app);
  EXPECT_TRUE(shell->dialogs.empty());
  // A clip that is deleted while the dialog is open is not written.
  app.library.records.clear();
  add_clip(kMidiClip);
  export_chords_midi(app);
  app.library.records.clear();
  answer_dialog(env.root() / "late.mid");
  EXPECT_FALSE(fs::exists(env.root() / "late.mid"));
}

TEST(MidiSavePath, PutsMidOnUnlessTheNameEndsSo) {
  struct Case {
    const char* chosen;
    const char* path;
  };
  // "/a/.mid" gets a second ending because std::filesystem counts a leading dot as part of the
  // stem, so that name has no extension. For "x.wav" the ending is added after .wav, not put in
  // its place.
  for (const Case c :
       {Case{"/a/x.mid", "/a/x.mid"}, Case{"/a/x.MiD", "/a/x.MiD"}, Case{"/a/x", "/a/x.mid"},
        Case{"/a/x.wav", "/a/x.wav.mid"}, Case{"/a/.mid", "/a/.mid.mid"}}) {
    EXPECT_EQ(midi_save_path(c.chosen), fs::path(c.path)) << c.chosen;
  }
}

TEST(OpenUrl, OnlyHttpsLinksReachTheDesktop) {
  test::TempEnv env;  // the log goes to the temporary data folder
  for (const char* refused : {"ms-settings:privacy-microphone", "file:///etc/passwd",
                              "http://example.com", "/usr/bin/xterm", "HTTPS:/x"}) {
    EXPECT_FALSE(open_url(refused)) << refused;
    EXPECT_NE(read_log_tail().find(fmt::format("[link] {}\n", refused)), std::string::npos);
  }
}

TEST(RespellChords, AnythingButAnArrayGivesAnEmptyOne) {
  EXPECT_TRUE(respell_chords_for_key("C major", json::Value("C")).empty());
  // An empty root ("/E"), an empty bass ("C/") and a bare string instead of an object come back
  // unchanged.
  EXPECT_EQ(respell_chords_for_key("C major", parse(R"([{"name":"/E"},{"name":"C/"},"D♭"])")),
            parse(R"([{"name":"/E"},{"name":"C/"},"D♭"])").as_array());
}

}  // namespace
}  // namespace zib
