// Peak memory of recovering one long interrupted take. Run it under
// /usr/bin/time -v and read "Maximum resident set size":
//   bench_recovery_memory <folder> [seconds, default 3600] [clean]
// It writes a stereo 48 kHz take of that length (in 1-s blocks, so the
// writing itself stays small) as an unlisted master unless the folder holds
// it from an earlier run, then recovers it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "caf/caf.h"
#include "model/library.h"
#include "model/recovery.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <empty folder> [seconds]\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 3600;
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  constexpr double rate = 48000;
  std::error_code ec;
  if (!fs::exists(zib::recordings_dir() / "long.caf", ec)) {
    auto writer = zib::create_caf_writer(zib::recordings_dir() / "long.caf", rate);
    if (!writer) return 1;
    std::vector<float> block(static_cast<std::size_t>(rate) * 2);
    for (int s = 0; s < seconds; ++s) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i + s) % 97 == 0 ? 0.5f : 0.01f;
      if (!zib::write_caf_frames(*writer, block)) return 1;
    }
    if (!zib::finish_caf_writer(std::move(*writer))) return 1;
  }
  zib::ClipLibrary library{{}, zib::data_dir() / "library.json"};
  auto started = std::chrono::steady_clock::now();
  std::size_t restored = zib::recover_interrupted_takes(library, true);
  double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("recovered %zu take(s) of %d s in %.2f s\n", restored, seconds, elapsed_s);
  // The take stays for the next run (which then measures the recovery alone)
  // unless asked otherwise.
  if (argc > 3 && std::string(argv[3]) == "clean") fs::remove_all(root / "appdata");
  fs::remove_all(zib::peaks_dir(), ec);
  return restored == 1 ? 0 : 1;
}
