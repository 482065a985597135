/*
 * Runs the take writer against real files and checks what lands on disk: the frame count, the size
 * stored in the header, the file length and the samples read back. One helper feeds a constant
 * signal through the sample ring, pass by pass, and returns the results as plain numbers. The
 * full-disk test runs that helper in a forked child, so that its private mount never touches the
 * test process, and gets the numbers back through a pipe.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "caf/caf.h"
#include "capture/take_writer.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Crosses the pipe as raw bytes, so it must stay trivially copyable: a string or vector member
// would carry a pointer that means nothing in the parent.
struct Outcome {
  std::uint64_t frames = 0, file_size = 0, size_field = 0, read_back = 0, peaks = 0;
  bool disk_full_message = false;
};

// A computer-only take of 0.25-valued frames, 10 ms a pass, until `passes` or a
// failed write.
Outcome run_take(const fs::path& master, int passes) {
  Outcome o;
  auto ends = make_sample_ring();
  TakeWriterInputs in;
  in.master_path = master;
  in.rate = 48000;
  in.computer = std::move(ends.reader);
  in.shared = std::make_shared<TakeShared>();
  in.stop_requested = std::make_shared<std::atomic<bool>>(false);
  in.log = [](std::string_view) {};
  in.capture_stopped = [&](std::string m) {
    o.disk_full_message = m == "ZIB couldn’t write any more of the take (the disk is full)";
  };
  TakeWriter w(in);
  if (!w.start()) return o;
  bool more = true;
  for (int i = 0; i < passes && more; ++i) {
    for (int k = 0; k < 480; ++k) ends.writer.put_frame(0.25f, -0.25f);
    more = w.pass();
  }
  if (more) {
    in.stop_requested->store(true);
    w.pass();
  }
  auto r = w.finish();
  if (!r) return o;
  o.frames = r->frames;
  o.peaks = r->peaks.size();
  std::ifstream f(master, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  o.file_size = bytes.size();
  // Big-endian 64-bit size of the data chunk, at offset 56. For 72000 frames it is 72000 * 8 + 4 =
  // 576004, stored as 00 00 00 00 00 08 CA 04; the extra 4 is the chunk's edit count.
  for (int i = 0; i < 8 && bytes.size() >= 64; ++i)
    o.size_field = o.size_field << 8 | static_cast<unsigned char>(bytes[56 + i]);
  if (auto back = read_caf_file(master)) o.read_back = back->samples.size() / 2;
  return o;
}

TEST(CafMaster, TakeIsReadableThroughTheLibraryReader) {
  const fs::path dir = fs::temp_directory_path() / ("zib-caf-" + std::to_string(getpid()));
  fs::remove_all(dir);
  Outcome o = run_take(dir / "take.caf", 150);
  EXPECT_EQ(o.frames, 72000u);
  EXPECT_EQ(o.read_back, 72000u);
  EXPECT_EQ(o.size_field, 72000u * 8 + 4);
  EXPECT_EQ(o.file_size, 68u + 72000u * 8);
  fs::remove_all(dir);
}

TEST(CafMaster, FullDiskKeepsWholeFramesWithACorrectSize) {
  // A 64-KiB tmpfs in a private mount namespace gives a real ENOSPC.
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  const pid_t child = fork();
  if (child == 0) {
    Outcome o;
    char dir[] = "/tmp/zib-full-XXXXXX";
    // Making the mounts private first keeps the tmpfs from spreading back to the parent's
    // namespace. If a step is refused, ok is false and the parent skips the test.
    bool ok = mkdtemp(dir) && unshare(CLONE_NEWNS) == 0 &&
              mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tmpfs", dir, "tmpfs", 0, "size=64k") == 0;
    if (ok) o = run_take(fs::path(dir) / "take.caf", 500);
    std::uint8_t flag = ok ? 1 : 0;
    (void)!write(pipe_fd[1], &flag, 1);
    (void)!write(pipe_fd[1], &o, sizeof o);
    if (ok) umount(dir);
    rmdir(dir);
    // Leaves without running the exit handlers or flushing the stdio buffers that fork copied from
    // the parent.
    _exit(0);
  }
  // With this end closed, a child that dies early gives end of file below rather than a read that
  // blocks forever.
  close(pipe_fd[1]);
  std::uint8_t flag = 0;
  Outcome o;
  ASSERT_EQ(read(pipe_fd[0], &flag, 1), 1);
  ASSERT_EQ(read(pipe_fd[0], &o, sizeof o), ssize_t(sizeof o));
  close(pipe_fd[0]);
  waitpid(child, nullptr, 0);
  if (!flag) GTEST_SKIP() << "no private tmpfs here (needs mount rights)";
  EXPECT_TRUE(o.disk_full_message);
  ASSERT_GT(o.frames, 0u);
  EXPECT_LT(o.frames, 65536u / 8);
  EXPECT_EQ(o.file_size, 68 + o.frames * 8);
  EXPECT_EQ(o.size_field, o.frames * 8 + 4);
  EXPECT_EQ(o.read_back, o.frames);
  // One peak for each 240 frames, with a partial group rounded up: 8000 frames give 33.3, so 34
  // peaks.
  EXPECT_EQ(o.peaks, std::size_t(std::ceil(200.0 * double(o.frames) / 48000)));
}

}  // namespace
}  // namespace zib
