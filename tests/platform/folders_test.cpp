#include "platform/folders.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace zib {
namespace {

TEST(Folders, FollowAppDataAndHome) {
  test::TempEnv env;
  test::TempEnv::set("APPDATA", "/tmp/x");
  test::TempEnv::set("LOCALAPPDATA", "/tmp/y");
  EXPECT_EQ(recordings_dir(), "/tmp/x/ZIB Audio Recorder/Recordings");
  EXPECT_EQ(peaks_dir(), "/tmp/x/ZIB Audio Recorder/Peaks");
  EXPECT_EQ(importing_dir(), "/tmp/x/ZIB Audio Recorder/Importing");
  EXPECT_EQ(deleted_dir(), "/tmp/x/ZIB Audio Recorder/Deleted");
  EXPECT_EQ(handed_out_dir(), "/tmp/x/ZIB Audio Recorder/Handed Out");
  EXPECT_EQ(exports_dir(), "/tmp/y/ZIB Audio Recorder/Exports");

  // Unset or empty variables fall back to the home folder, never the working directory.
  test::TempEnv::set("HOME", "/home/u");
  test::TempEnv::unset("APPDATA");
  test::TempEnv::set("LOCALAPPDATA", "");
  EXPECT_EQ(recordings_dir(), "/home/u/.local/share/ZIB Audio Recorder/Recordings");
  EXPECT_EQ(exports_dir(), "/home/u/.cache/ZIB Audio Recorder/Exports");
  test::TempEnv::unset("HOME");
  EXPECT_TRUE(recordings_dir().is_absolute());
}

// The desktop names no Documents folder (no XDG user folders are set up): the
// home's, else the profile's. (GLib reads the user folders once per process.)
TEST(Folders, DocumentsFallBackToHomeThenTheProfile) {
  test::TempEnv env;
  test::TempEnv::set("XDG_CONFIG_HOME", env.root() / "config");
  test::TempEnv::set("HOME", "/tmp/h");
  test::TempEnv::set("USERPROFILE", "/tmp/u");
  EXPECT_EQ(documents_dir(), "/tmp/h/Documents");
  test::TempEnv::unset("HOME");
  EXPECT_EQ(documents_dir(), "/tmp/u/Documents");
  test::TempEnv::unset("USERPROFILE");
  test::TempEnv::unset("XDG_CONFIG_HOME");
  EXPECT_TRUE(documents_dir().is_absolute());
}

}  // namespace
}  // namespace zib
