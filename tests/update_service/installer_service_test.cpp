// The installer download against the local HTTPS server: a test-signed script
// that writes its arguments to a marker runs only when every check holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "update/installer.h"
#include "update/test_keys.h"
#include "update_harness.h"

namespace zib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::RecordingSink;

// The folder is only named here, not created, so the installer code has to make it. The cancel
// flag is atomic because it can be set from a status callback while the download is reading it.
struct InstallerDownload : test::UpdateServer {
  test::TestKeys keys;
  RecordingSink sink;
  std::atomic<bool> cancel{false};
  fs::path folder, marker;
  std::string script;

  void SetUp() override {
    UpdateServer::SetUp();
    if (IsSkipped()) return;
    folder = env.root() / "cache" / "ZIB Audio Recorder" / "update";
    marker = env.root() / "marker.txt";
    // More than a few 64 KiB steps, so progress has something to show.
    script = "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n# " +
             std::string(300 * 1024, 'x') + "\n";
  }

  // The path is a prefix that selects how the server behaves: "/drip/30" gives
  // /drip/30/files/.../setup.sh. Signature and length are taken from the body, so the job is valid
  // as returned and a test spoils just the field it is about.
  InstallerJob job_for(const std::string& path, const std::string& body) {
    return InstallerJob{"1.6.0", url(serve_once(path, body)), keys.sign_base64(body),
                        static_cast<std::uint64_t>(body.size())};
  }
  // Every body is written under the same name, so a call replaces what an earlier job's address
  // delivers.
  std::string serve_once(const std::string& prefix, const std::string& body) {
    return prefix + serve("setup.sh", body);
  }
  void run(const InstallerJob& job, UpdateFetchLimits limits = {}) {
    InstallerPlace place{folder, keys.public_base64(), limits};
    download_and_run_installer(*client, job, place, sink, cancel);
  }
  fs::path installed() const { return folder / "ZIB Audio Recorder 1.6.0 Setup.exe"; }
  std::vector<double> fractions() const {
    std::vector<double> out;
    for (const UpdateStatus& s : sink.statuses()) {
      if (s.code == UpdateCode::downloading) out.push_back(s.number);
    }
    return out;
  }
  // Checks the whole result of a refusal: the last status is the failure, no start was reported,
  // no file is left under the final name and, after a short wait, the script has written nothing.
  void expect_refused(const std::string& what) {
    auto codes = sink.codes();
    ASSERT_FALSE(codes.empty()) << what;
    EXPECT_EQ(codes.back(), UpdateCode::install_failed) << what;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), UpdateCode::installer_started), 0) << what;
    EXPECT_FALSE(fs::exists(installed())) << what;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker)) << what;
  }
};

TEST_F(InstallerDownload, VerifiedInstallerRunsWithItsArguments) {
  run(job_for("", script));
  auto codes = sink.codes();
  ASSERT_GE(codes.size(), 4u);
  // The first status comes before any size is known, hence the -1.
  EXPECT_EQ(sink.statuses().front(), (UpdateStatus{UpdateCode::downloading, -1, {}, {}}));
  EXPECT_EQ(codes[codes.size() - 2], UpdateCode::installing);
  EXPECT_EQ(codes.back(), UpdateCode::installer_started);
  auto f = fractions();
  // The script is a little over 300 KiB, which is about 4.7 steps of 64 KiB. The leading -1 also
  // counts as an entry here, and being the smallest value it doesn't disturb the sorted order.
  EXPECT_GE(f.size(), 5u);
  EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
  EXPECT_EQ(f.back(), 1.0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  EXPECT_EQ(platform::read_file(marker).value_or(""), "/S /relaunch\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installed().c_str(), &st), 0);
  // The file needs the owner's execute bit to be started, and group and others get no access to it
  // or to the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(platform::read_file(installed()).value_or(""), script);
}

TEST_F(InstallerDownload, ProgressWithoutAServerLength) {
  // No Content-Length: the feed's length is the total.
  run(job_for("/nolength", script));
  auto f = fractions();
  EXPECT_GT(f.size(), 3u);
  // Entry 0 is the opening -1, so entry 1 is the first real fraction. It can be positive only if
  // the feed's length was used as the total.
  EXPECT_GT(f[1], 0);
  EXPECT_EQ(f.back(), 1.0);
  EXPECT_EQ(sink.codes().back(), UpdateCode::installer_started);

  // Neither gives a size: every step is -1, and the signature alone decides.
  sink.clear();
  InstallerJob unsized = job_for("/nolength", script);
  // A length of 0 means that the feed gave none, so it is not compared with the bytes received.
  unsized.length = 0;
  run(unsized);
  for (double x : fractions()) EXPECT_EQ(x, -1);
  EXPECT_EQ(sink.codes().back(), UpdateCode::installer_started);
}

TEST_F(InstallerDownload, ASlowBodyStillArrives) {
  // The body is 8 KiB rather than 300 because the server sends it slowly; it has to finish within
  // the default limits.
  std::string small =
      "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n# " + std::string(8 * 1024, 'y') + "\n";
  run(job_for("/drip/30", small));
  EXPECT_EQ(sink.codes().back(), UpdateCode::installer_started);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
}

TEST_F(InstallerDownload, EveryFailedCheckRunsNothing) {
  test::TestKeys other;
  std::string flipped = script;
  // Byte 20 is the > before the marker's path. Changing one bit keeps the size, so the log line
  // expects the same number twice and the signature is what fails.
  flipped[20] ^= 0x20;
  struct Case {
    std::string what;
    // The job is built by a function, when its turn comes, because the cases share one file name
    // on the server. Jobs built in advance would all deliver the body that was served last.
    std::function<InstallerJob()> job;
    std::string log;
    UpdateFetchLimits limits = {};
  };
  UpdateFetchLimits quick;
  quick.timeout = 1s;
  std::vector<Case> cases = {
      {"a flipped byte",
       [&] {
         InstallerJob j = job_for("", flipped);
         j.ed_signature = keys.sign_base64(script);
         return j;
       },
       fmt::format("[update] the download isn't the signed installer ({} bytes, {} expected)",
                   script.size(), script.size())},
      {"one byte more than the feed says",
       [&] {
         // The signature is made for the longer body and is valid for it. Only the length differs,
         // which shows that a good signature doesn't excuse a wrong size.
         InstallerJob j = job_for("", script + "#");
         j.length = script.size();
         return j;
       },
       fmt::format("isn't the signed installer ({} bytes, {} expected)", script.size() + 1,
                   script.size())},
      {"one byte less",
       [&] {
         InstallerJob j = job_for("", script);
         j.length = script.size() + 1;
         return j;
       },
       "isn't the signed installer"},
      {"far more than the feed says",
       [&] {
         InstallerJob j = job_for("", script);
         // With 100 bytes announced and over 300 KiB sent, the transfer itself is given up. The
         // expected log line is therefore a download error, while a single extra byte is found
         // only by the check afterwards.
         j.length = 100;
         return j;
       },
       "[update] the download: "},
      {"another key's signature",
       [&] {
         InstallerJob j = job_for("", script);
         j.ed_signature = other.sign_base64(script);
         return j;
       },
       "isn't the signed installer"},
      {"a line break in the signature",
       [&] {
         InstallerJob j = job_for("", script);
         // A decoder that skips white space would still read the right signature here, so this
         // case requires strict base64.
         j.ed_signature.insert(30, "\n");
         return j;
       },
       "isn't the signed installer"},
      {"no signature",
       [&] {
         InstallerJob j = job_for("", script);
         j.ed_signature.clear();
         return j;
       },
       "isn't the signed installer"},
      {"a version that is a path",
       [&] {
         InstallerJob j = job_for("", script);
         // The version becomes part of the file name, and this one would lead out of the folder.
         // The empty log text means that no particular line is asked for.
         j.version = "../1.6.0";
         return j;
       },
       ""},
      {"an http address",
       [&] {
         InstallerJob j = job_for("", script);
         j.url = "http://127.0.0.1:1/setup.sh";
         return j;
       },
       "[update] the download: only https"},
      {"a redirect to http", [&] { return job_for("/redirect/http", script); },
       "[update] the download: "},
      {"a truncated body", [&] { return job_for("/truncate/70000", script); },
       "[update] the download: "},
      {"a missing file",
       [&] {
         InstallerJob j = job_for("", script);
         // The job still serves setup.sh, but its address names a file that was not written.
         j.url = url(base_path + "/nothing.sh");
         return j;
       },
       "[update] the download: "},
      {"a body too slow for the time-out", [&] { return job_for("/drip/20", script); },
       "[update] the download: ", quick},
  };
  for (const Case& c : cases) {
    // The sink is emptied and the log's length noted before each run, so a case is judged only by
    // its own statuses and log lines.
    sink.clear();
    std::string before = log_text();
    run(c.job(), c.limits);
    expect_refused(c.what);
    if (!c.log.empty()) {
      EXPECT_NE(log_text().find(c.log, before.size()), std::string::npos)
          << c.what << "\n"
          << log_text().substr(before.size());
    }
  }
}

TEST_F(InstallerDownload, ClosingTheWindowStopsTheDownload) {
  // The flag is set from inside the download, at the first positive fraction, so the cancel always
  // falls in the middle of the body.
  sink.on_send = [&](const UpdateStatus& s) {
    if (s.code == UpdateCode::downloading && s.number > 0) cancel = true;
  };
  run(job_for("/drip/5", script));
  auto codes = sink.codes();
  // A cancelled download ends quietly: it neither goes on to install nor reports a failure, as the
  // user asked for the stop.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), UpdateCode::installing), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), UpdateCode::install_failed), 0);
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallerDownload, AFolderThatIsNotPrivateIsMadeSo) {
  fs::create_directories(folder);
  // The folder exists beforehand with mode 0777, and a successful run must leave it at 0700.
  fs::permissions(folder, fs::perms::all);
  run(job_for("", script));
  EXPECT_EQ(sink.codes().back(), UpdateCode::installer_started);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A symbolic link in its place is refused.
  sink.clear();
  // The real folder has to go first, since a link can't be created under a name that is taken.
  fs::remove_all(folder);
  fs::create_directories(env.root() / "elsewhere");
  fs::create_directory_symlink(env.root() / "elsewhere", folder);
  run(job_for("", script));
  EXPECT_EQ(sink.codes().back(), UpdateCode::install_failed);
  // An empty target shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(env.root() / "elsewhere"));
}

}  // namespace
}  // namespace zib
