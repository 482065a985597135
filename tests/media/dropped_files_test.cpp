// Which dropped paths become imports, and in which order.
#include <gtest/gtest.h>

#include <fstream>

#include "media/dropped_files.h"
#include "platform/folders.h"
#include "support/temp_env.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(DroppedFiles, AFolderGivesItsAudioFilesInNaturalOrderAfterTheFilesDroppedBeforeIt) {
  test::TempEnv env;
  const fs::path folder = env.root() / "Takes";
  for (const char* name : {"Take 10.wav", "Take 2.wav", "take 1.WAV", "notes.txt", ".hidden.wav"})
    touch(folder / name);
  fs::create_directories(folder / "Old");
  fs::create_directories(folder / "Folder.wav");  // a folder, whatever its name
  touch(env.root() / "b.mp3");
  touch(env.root() / "a.flac");
  const std::vector<std::string> dropped = {
      (env.root() / "b.mp3").string(), (env.root() / "a.flac").string(), folder.string(),
      // A path that cannot be examined counts as a file; the import reports it.
      (env.root() / "gone.ogg").string()};
  EXPECT_EQ(names(expand_dropped_paths(dropped)),
            (std::vector<std::string>{"b.mp3", "a.flac", "take 1.WAV", "Take 2.wav", "Take 10.wav",
                                      "gone.ogg"}));
}

TEST(DroppedFiles, OnlyTheProgramsOwnRendersAreSkipped) {
  test::TempEnv env;
  touch(exports_dir() / "k1" / "Clip 1.wav");
  touch(handed_out_dir() / "k2" / "Clip 2.wav");
  const fs::path sibling = exports_dir().string() + " copy";  // not inside, only alike
  touch(sibling / "Clip 3.wav");
  const std::vector<std::string> dropped = {
      (exports_dir() / "k1" / "Clip 1.wav").string(), (handed_out_dir() / "k2").string(),
      exports_dir().string(), (sibling / "Clip 3.wav").string()};
  EXPECT_EQ(names(expand_dropped_paths(dropped)), (std::vector<std::string>{"Clip 3.wav"}));
}

TEST(DroppedFiles, ImportableExtensions) {
  const std::pair<const char*, bool> cases[] = {
      {"song.MP3", true}, {"song.mp4", false}, {".wav", false},     {"name.", false},
      {"noext", false},   {"a.b.Opus", true},  {"loop.wave", true}, {"x.AIFC", true},
      {"x.snd", true},    {"x.wav.txt", false}};
  for (const auto& [name, importable] : cases)
    EXPECT_EQ(has_importable_extension(name), importable) << name;
}

TEST(DroppedFiles, NaturalNameOrder) {
  // Each pair: the first sorts strictly before the second.
  const std::pair<const char*, const char*> before[] = {
      {"Take 1.wav", "Take 01.wav"},  // equal numbers: fewer leading zeros first
      {"Take 2.wav", "Take 10.wav"},
      {"take 9", "Take 10"},  // case does not count
      {"a", "a1"},            // fewer runs first
      {"a.wav", "B.wav"},
      {"Z", "Ä"},                  // other runs compare bytewise after lower-casing
      {"1 a", "a"},                // a digit byte before a letter
      {"/x/9.wav", "/a/10.wav"}};  // only the file names count
  for (const auto& [a, b] : before) {
    EXPECT_TRUE(natural_name_less(a, b)) << a << " < " << b;
    EXPECT_FALSE(natural_name_less(b, a)) << b << " !< " << a;
  }
  EXPECT_FALSE(natural_name_less("Same.wav", "same.WAV"));
  EXPECT_FALSE(natural_name_less("same.WAV", "Same.wav"));
}

}  // namespace
}  // namespace zib
