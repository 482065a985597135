// Where saved and shown files go.
#include "handout/delivery_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.h"

namespace zib {
namespace {

TEST(SaveDialog, OneFileTypeFromTheSuggestedName) {
  using Filter = std::optional<std::pair<std::string, std::string>>;
  // The label is the extension in capitals and the pattern is in small letters, whatever the case
  // of the name.
  EXPECT_EQ(save_dialog_filter("Song C maj 120 bpm.aif"), (Filter{{"AIF", "*.aif"}}));
  EXPECT_EQ(save_dialog_filter("Take.WAV"), (Filter{{"WAV", "*.wav"}}));
  // From here on there is no usable extension: none at all, only dots, a leading dot that makes
  // the whole name a stem, or nothing after the dot. The dialog then gets no filter.
  EXPECT_EQ(save_dialog_filter("Song"), Filter{});
  EXPECT_EQ(save_dialog_filter(".."), Filter{});
  EXPECT_EQ(save_dialog_filter(".wav"), Filter{});
  EXPECT_EQ(save_dialog_filter("Song."), Filter{});
}

TEST(SaveDialog, StartsInTheSavedFolderWhileItExistsElseInDocumentsClips) {
  test::TempEnv env;
  const fs::path docs = env.root() / "Documents";
  const fs::path saved = env.root() / "Music";
  fs::create_directories(saved);
  EXPECT_EQ(save_start_folder(saved.string(), docs), saved);
  // The remembered folder disappears between two calls, so its existence must be tested at each
  // call.
  fs::remove(saved);
  EXPECT_EQ(save_start_folder(saved.string(), docs), docs / "ZIB" / "Clips");
  // The fallback is created as well as named, so the dialog can open in it.
  EXPECT_TRUE(fs::is_directory(docs / "ZIB" / "Clips"));
  EXPECT_EQ(save_start_folder(std::nullopt, docs), docs / "ZIB" / "Clips");
}

TEST(SaveWithChords, TheAudioKeepsItsFormatAndTheMidiNeverLandsOnIt) {
  const fs::path render = "/cache/r/Song C maj 120 bpm.wav";
  struct Case {
    fs::path chosen, audio, midi;
  };
  // The chosen extension stays when it matches the render's, in either case; otherwise .wav is
  // appended rather than swapped in. So "Song.mid" becomes "Song.mid.wav", and the ".2 mix" of
  // "v1.2 mix" isn't lost. The MIDI path then replaces the audio path's extension, which keeps the
  // two apart.
  for (const Case& c : std::vector<Case>{
           {"/t/Song.wav", "/t/Song.wav", "/t/Song.mid"},
           {"/t/Song.WAV", "/t/Song.WAV", "/t/Song.mid"},
           {"/t/Song", "/t/Song.wav", "/t/Song.mid"},
           {"/t/Song.mid", "/t/Song.mid.wav", "/t/Song.mid.mid"},
           {"/t/v1.2 mix", "/t/v1.2 mix.wav", "/t/v1.2 mix.mid"},
       }) {
    const ChordsSavePaths paths = chords_save_paths(c.chosen, render);
    EXPECT_EQ(paths.audio, c.audio) << c.chosen;
    EXPECT_EQ(paths.midi, c.midi) << c.chosen;
    EXPECT_NE(paths.audio, paths.midi);
  }
}

TEST(ClipsFolder, ACopyUnderAFreeNameEachTime) {
  test::TempEnv env;
  const fs::path clips = env.root() / "Clips";
  fs::create_directories(clips);
  const fs::path render = env.root() / "r" / "Name.wav";
  fs::create_directories(render.parent_path());
  std::ofstream(render) << "audio";
  EXPECT_EQ(place_in_clips_folder(clips, render).value(), clips / "Name.wav");
  // A taken name is never overwritten; numbering starts at 2.
  EXPECT_EQ(place_in_clips_folder(clips, render).value(), clips / "Name 2.wav");
  EXPECT_EQ(place_in_clips_folder(clips, render).value(), clips / "Name 3.wav");
  // The render itself, reached through the folder, is used as it is.
  EXPECT_EQ(place_in_clips_folder(render.parent_path(), render).value(),
            render.parent_path() / "Name.wav");
  // A missing clips folder is an error, not a reason to create it.
  EXPECT_FALSE(place_in_clips_folder(env.root() / "missing", render));
}

}  // namespace
}  // namespace zib
