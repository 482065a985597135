// The render cache on real folders: keys against an independent SipHash,
// folder names, sweeps, handed-out renders and the start-up tidy.
#include "handout/render_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/run_tool.h"
#include "support/temp_env.h"

namespace zib {
namespace {

// Has the form of a UUID, which matters: the sweeps leave folders alone whose name isn't a valid
// id.
const std::string kId = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";

// Leaves master_peak unset, so tests that depend on gain set it themselves.
Recording clip(std::string title = "Clip 1") {
  Recording r;
  r.id = kId;
  r.title = std::move(title);
  r.duration = 10;
  r.master_file = kId + ".caf";
  return r;
}

void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Python's bytes hash is SipHash-1-3 with both keys 0 when PYTHONHASHSEED is 0.
std::uint64_t python_siphash(const std::string& bytes, const fs::path& scratch) {
  // The bytes travel in a file because a command-line argument can't hold a NUL, which a raw float
  // may contain.
  write_file(scratch, bytes);
  // Python's hash is signed; the mask turns it into the unsigned 64-bit value that stoull can
  // read.
  auto out = test::run_tool(
      {"env", "PYTHONHASHSEED=0", "/usr/bin/python3", "-c",
       "import sys; print(hash(open(sys.argv[1], 'rb').read()) & (2**64 - 1))", scratch.string()});
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(out);
  return out ? std::stoull(*out) : 0;
}

TEST(RenderKey, TheDigestIsSipHashOfTheRecordFormatQualityAndGain) {
  test::TempEnv env;
  Recording r = clip();
  r.master_peak = 0.5;
  const std::string bytes = render_key_bytes(r, ExportFormat::Aiff, true, true);
  std::string json;
  write_clip_json(r, json);
  // The gain that lifts the 0.5 peak to about 0.891. It is written out here so that a change in
  // the gain formula shows up as a changed key.
  const float gain = 1.7825018762674912f;
  // The literal is in pieces because a hex escape swallows all hex digits after it: "\xFFaiff"
  // would read the "a" as part of the number. The byte 0xFF doesn't occur in UTF-8, so it
  // separates the fields without ambiguity. The final 1 stands for studio quality.
  std::string tail =
      "\xFF"
      "aiff"
      "\xFF"
      "\x01";
  tail.append(reinterpret_cast<const char*>(&gain), 4);  // little-endian on x86-64
  EXPECT_EQ(bytes, json + tail);
  const RenderKey key = render_cache_key(r, ExportFormat::Aiff, true, true);
  EXPECT_EQ(key.clip_id, kId);
  // Checked against another implementation, so a slip in the hash can't confirm itself.
  EXPECT_EQ(key.digest, python_siphash(bytes, env.root() / "bytes"));
}

TEST(RenderKey, EveryChangeOfClipOrSettingGivesANewKeyAndOnlyThose) {
  Recording base = clip();
  base.master_peak = 0.5;
  const RenderKey k = render_cache_key(base, ExportFormat::Wav, false, false);
  EXPECT_EQ(k, render_cache_key(base, ExportFormat::Wav, false, false));
  Recording renamed = base;
  renamed.title = "Clip 2";
  Recording trimmed = base;
  trimmed.in_f = 0.1;
  EXPECT_NE(k, render_cache_key(renamed, ExportFormat::Wav, false, false));
  EXPECT_NE(k, render_cache_key(trimmed, ExportFormat::Wav, false, false));
  EXPECT_NE(k, render_cache_key(base, ExportFormat::Mp3, false, false));
  EXPECT_NE(k, render_cache_key(base, ExportFormat::Wav, true, false));
  EXPECT_NE(k, render_cache_key(base, ExportFormat::Wav, false, true));  // peak 0.5: gain > 1
  // The key holds the resulting gain, not the switch. With no known peak, or a peak of 0.9 that is
  // already above the 0.891 target, the gain stays the same either way, and so one render serves
  // both settings.
  for (std::optional<double> peak : {std::optional<double>{}, std::optional<double>{0.9}}) {
    Recording loud = base;
    loud.master_peak = peak;
    EXPECT_EQ(render_cache_key(loud, ExportFormat::Wav, false, false),
              render_cache_key(loud, ExportFormat::Wav, false, true));
  }
  Settings s;
  // Unknown settings fall back to WAV and standard quality. The match is case-sensitive: "Studio"
  // with a capital isn't studio.
  s.export_format = "flac";
  EXPECT_EQ(export_format_from_settings(s), ExportFormat::Wav);
  s.export_quality = "Studio";
  EXPECT_FALSE(studio_from_settings(s));
}

TEST(RenderFolders, NamesAreHexTimeAndATwoDigitCounter) {
  const std::regex form("^[0-9a-f]+[0-9a-f]{2}$");
  const std::string a = next_render_folder_name(1.7e9);
  const std::string b = next_render_folder_name(1.7e9);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  // The time is the same in both calls, so the counter alone keeps the names apart.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.size() - 2), "17979cfe362a0000");  // 1.7e18 ns
  // A clock before 1970 is clamped to 0, which gives one hex digit and the two counter digits: 3
  // characters.
  EXPECT_TRUE(next_render_folder_name(-5).starts_with("0"));
  EXPECT_EQ(next_render_folder_name(-5).size(), 3u);
}

struct CacheFolders : ::testing::Test {
  test::TempEnv env;
  // Depends on env above and is used by clip_folder below, so the order of these members matters.
  RenderCache cache = [&] {
    RenderCache c;
    c.exports_folder = env.root() / "Exports";
    c.handed_out_folder = env.root() / "Handed Out";
    return c;
  }();
  fs::path clip_folder = cache.exports_folder / kId;

  // Puts a fake render on disk without entering it in the cache; tests that need an entry add it
  // themselves.
  fs::path render(std::string name, std::string file = "Clip 1.wav") {
    write_file(clip_folder / name / file);
    return clip_folder / name / file;
  }
};

TEST_F(CacheFolders, ASweepKeepsLiveAndKeptFoldersAndFilesWithoutADot) {
  const fs::path live = render("live").parent_path();
  const fs::path kept = render("kept").parent_path();
  // An empty .kept file is what protects a folder; its content doesn't matter.
  write_file(kept / ".kept", "");
  const fs::path stale = render("stale").parent_path();
  write_file(clip_folder / ".leftover");
  write_file(clip_folder / "readme.txt");
  // "live" survives because it is passed in, "kept" because of its marker. "stale" has neither and
  // goes, as does the loose file whose name starts with a dot, while readme.txt stays.
  sweep_handout_cache(cache.exports_folder, kId, {live});
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(clip_folder / ".leftover"));
  EXPECT_TRUE(fs::exists(clip_folder / "readme.txt"));
}

TEST_F(CacheFolders, AnIdThatIsNoIdNeverReachesTheDisk) {
  fs::create_directories(env.root() / "victim" / "folder");
  // Exports has to exist for "../victim" to resolve to the folder beside it; otherwise the test
  // would pass without the id being refused.
  fs::create_directories(cache.exports_folder);
  sweep_handout_cache(cache.exports_folder, "../victim", {});
  EXPECT_TRUE(fs::exists(env.root() / "victim" / "folder"));
}

TEST_F(CacheFolders, AHandedOutRenderMovesWithItsMarkerAndKeepsServing) {
  const fs::path file = render("0a01");
  RenderKey key{kId, 7};
  // The cache holds one entry per clip id, together with the full key it was rendered for.
  cache.cached[kId] = {key, file};
  const fs::path moved = mark_handout_kept(cache, file);
  EXPECT_EQ(moved, cache.handed_out_folder / kId / "0a01" / "Clip 1.wav");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_TRUE(fs::exists(moved.parent_path() / ".kept"));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // The move has to update the cached path too, or the next request would miss and render again.
  EXPECT_EQ(cached_render(cache, key), moved);
  // A second hand-out of the same render finds it in Handed Out and leaves it there.
  EXPECT_EQ(mark_handout_kept(cache, moved), moved);
  // Same clip but another digest: an edited clip must not get the old render.
  EXPECT_FALSE(cached_render(cache, RenderKey{kId, 8}));
  fs::remove(moved);
  EXPECT_FALSE(cached_render(cache, key));  // deleted by hand: a miss
}

TEST_F(CacheFolders, AMoveThatFailsLeavesTheRenderMarkedInPlace) {
  const fs::path file = render("0b01");
  // Makes creating the target folder fail. The caller then keeps the old path, and the marker
  // still protects the render from sweeps.
  write_file(cache.handed_out_folder);  // a file where the folder should be
  EXPECT_EQ(mark_handout_kept(cache, file), file);
  EXPECT_TRUE(fs::exists(file.parent_path() / ".kept"));
  // Nor does it go over a folder of the same name that is already there.
  fs::remove(cache.handed_out_folder);
  fs::create_directories(cache.handed_out_folder / kId / "0b01");
  // The target is taken, so the render stays where it is instead of replacing or merging with an
  // earlier hand-out.
  EXPECT_EQ(mark_handout_kept(cache, file), file);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CacheFolders, OtherClipsAreForgottenAndTheirUnkeptFoldersGo) {
  const std::string other = "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB";
  write_file(cache.exports_folder / other / "r1" / "x.wav");
  write_file(cache.exports_folder / other / "r2" / "x.wav");
  write_file(cache.exports_folder / other / "r2" / ".kept", "");
  cache.cached[other] = {{other, 1}, cache.exports_folder / other / "r1" / "x.wav"};
  // Indexing creates the in-flight entry. The cancel flag is taken out now because the entry
  // itself is gone after keep_only_clip, and a running job watches the flag, not the map.
  auto cancel = cache.in_flight[{other, 2}].cancel;
  cache.latest[other] = {other, 2};
  cache.cached[kId] = {{kId, 3}, render("mine")};
  keep_only_clip(cache, kId);
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(cache.in_flight.empty());
  EXPECT_FALSE(cache.latest.contains(other));
  EXPECT_FALSE(cache.cached.contains(other));
  EXPECT_TRUE(cache.cached.contains(kId));
  EXPECT_FALSE(fs::exists(cache.exports_folder / other / "r1"));
  // Forgetting a clip clears its entries in memory, but a folder with a marker stays on disk.
  EXPECT_TRUE(fs::exists(cache.exports_folder / other / "r2"));

  // Unlike keep_only_clip, this drops the named clip itself, including its unmarked folder.
  forget_clip_renders(cache, kId);
  EXPECT_TRUE(cache.cached.empty());
  EXPECT_FALSE(fs::exists(clip_folder / "mine"));
}

TEST_F(CacheFolders, TheStartUpTidyMarksOnceThenSweeps) {
  const fs::path old = render("old").parent_path();
  write_file(cache.exports_folder / "not-an-id" / "r" / "x.wav");
  // Without a .cache-v2 file the first run can't tell which renders were handed out, so it marks
  // those it finds as kept and sweeps nothing.
  tidy_render_folders_at_start(cache.exports_folder);
  EXPECT_TRUE(fs::exists(cache.exports_folder / ".cache-v2"));
  EXPECT_TRUE(fs::exists(old / ".kept"));

  // A render the last run left half-written (killed while quitting).
  write_file(clip_folder / "half" / "Clip 1.partial");
  tidy_render_folders_at_start(cache.exports_folder);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_FALSE(fs::exists(clip_folder / "half"));
  // Neither run touches a folder whose name isn't a clip id.
  EXPECT_TRUE(fs::exists(cache.exports_folder / "not-an-id" / "r" / "x.wav"));
}

TEST(RenderCacheFirstStart, AMissingFolderIsMadeWithItsMarker) {
  test::TempEnv env;
  // With the marker made at once, the next start sweeps instead of keeping everything.
  tidy_render_folders_at_start(env.root() / "Exports");
  EXPECT_TRUE(fs::exists(env.root() / "Exports" / ".cache-v2"));
}

TEST(ExportFormatName, ComesFromTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"take.AIF", "aiff"}, {"a/take.aiff", "aiff"}, {"take.mp3", "mp3"}, {"take.M4A", "m4a"},
      {"take.flac", "wav"}, {"take", "wav"},         {".mp3", "wav"},     {"", "wav"},
      {"dir/", "wav"}};
  // Case is ignored and both AIFF spellings give one name. Unknown or absent extensions give
  // "wav", as do ".mp3", which is a stem without an extension, and a path that ends in a slash.
  for (const auto& [path, name] : cases) EXPECT_EQ(export_format_name(path), name) << path;
}

}  // namespace
}  // namespace zib
