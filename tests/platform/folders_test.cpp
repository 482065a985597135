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

}  // namespace
}  // namespace zib
