// The source picker's choices, the input pairs, the source button's text, the
// lists kept for the picker and the input probe, driven headless over a fake
// sound server with the settings read back from disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/clicks.h"
#include "app/record.h"
#include "app/record_fakes.h"
#include "app/sources.h"
#include "model/settings.h"
#include "platform/folders.h"

namespace zib {
namespace {

using namespace std::chrono_literals;

// Drives the source picker and the input probe over a fake sound server, checking both the state
// in memory and the settings file. Clicks go through activate_element into app.settings and are
// saved. Lists and channel counts travel the other way: a worker asks the fake capture, and its
// result lands in app.sources when run_workers runs it. Labels, channel pairs and the probe are
// then worked out from these two. The constructor lists one application and two inputs in the
// fake, but copies only the application into app.sources, so inputs are unknown there until a
// listing has run.
struct SourcesTest : test::RecordFixture {
  SourcesTest() {
    capture->sessions = {{"/usr/bin/player", "Player", {42}, true}};
    capture->mics = {{"pulse:usb", "USB Mic"}, {"pulse:desk", "Desk Mic"}};
    app.sources.audio_sessions = capture->sessions;
  }
  // Loads the file anew on each call, so a choice kept only in memory fails the comparison.
  Settings on_disk() { return load_settings(data_dir()); }
  std::pair<std::int64_t, std::int64_t> stored_pair(const std::string& key) {
    // at() throws when the key has no pair, so a pair that was never saved fails the test instead
    // of passing as {0, 0}.
    return on_disk().input_pairs.at(key);
  }
  // Sets the choice and its channel count in memory only, as if a listing had already run. Nothing
  // is saved here.
  void select_input(const std::string& id, std::uint32_t channels) {
    app.settings.mic_on = true;
    app.settings.mic_device = id;
    app.sources.mic_channels[id] = channels;
  }
};

// Switching off the only source switches the other on: with the computer on and the input off, a
// click on the computer part leaves just the input. The two switches keep the picker open, while
// choosing what to record closes it and turns the computer's sound on. An application that isn't
// listed changes nothing.
TEST_F(SourcesTest, EachChoiceIsSavedAndOneSourceAlwaysStaysOn) {
  struct Case {
    const char* what;
    bool mac, mic;
    UiElement element;
    bool mac_after, mic_after, picker_after;
    std::optional<std::string> bundle_after;
  } cases[] = {
      {"computer off, input was off", true, false, UiElement::of(UiKind::MacPart), false, true,
       true, "/usr/bin/old"},
      {"computer off, input on", true, true, UiElement::of(UiKind::MacPart), false, true, true,
       "/usr/bin/old"},
      {"computer back on", false, true, UiElement::of(UiKind::MacPart), true, true, true,
       "/usr/bin/old"},
      {"input off", true, true, UiElement::of(UiKind::InputsPart), true, false, true,
       "/usr/bin/old"},
      {"input off, computer was off", false, true, UiElement::of(UiKind::InputsPart), true, false,
       true, "/usr/bin/old"},
      {"input on", true, false, UiElement::of(UiKind::InputsPart), true, true, true,
       "/usr/bin/old"},
      {"all audio", false, true, UiElement::of(UiKind::AllMacAudio), true, true, false, {}},
      {"an application", false, true, UiElement::app("/usr/bin/player"), true, true, false,
       "/usr/bin/player"},
      {"an application not in the list", false, true, UiElement::app("/usr/bin/none"), false, true,
       true, "/usr/bin/old"},
  };
  for (const Case& c : cases) {
    app.settings.mac_sound_on = c.mac;
    app.settings.mic_on = c.mic;
    app.settings.source_bundle_id = "/usr/bin/old";
    app.settings.source_name = "Old";
    // The row's start state goes to disk first, so the comparison below also holds for the row
    // that changes nothing, and no row depends on the one before.
    save_settings_logged(app);
    app.surfaces.source_picker_open = true;
    activate_element(app, loop, c.element);
    EXPECT_EQ(app.settings.mac_sound_on, c.mac_after) << c.what;
    EXPECT_EQ(app.settings.mic_on, c.mic_after) << c.what;
    EXPECT_EQ(app.surfaces.source_picker_open, c.picker_after) << c.what;
    EXPECT_EQ(app.settings.source_bundle_id, c.bundle_after) << c.what;
    EXPECT_EQ(on_disk(), app.settings) << c.what;
  }
  // The last row left its setup alone, so the old name is still there. A listed application then
  // stores the name of its session along with its identity.
  EXPECT_EQ(app.settings.source_name, "Old");
  activate_element(app, loop, UiElement::app("/usr/bin/player"));
  EXPECT_EQ(on_disk().source_name, "Player");
}

TEST_F(SourcesTest, ChoosingAnotherInputForgetsTheChannelsHeardOnTheLastOne) {
  select_input("pulse:usb", 4);
  app.sources.pair_candidates = {{2, false}};
  // Choosing the input already in use keeps what was heard on it; only a change of input makes
  // those channels meaningless.
  activate_element(app, loop, UiElement::input("pulse:usb"));
  EXPECT_EQ(app.sources.pair_candidates.size(), 1u);
  activate_element(app, loop, UiElement::input("pulse:desk"));
  EXPECT_TRUE(app.sources.pair_candidates.empty());
  EXPECT_EQ(on_disk().mic_device, "pulse:desk");
  EXPECT_TRUE(on_disk().mic_on);
}

// A stored pair is the first channel, counted from 0, and 1 if that channel stands alone. Five
// channels give 0-1, 2-3 and then 4 by itself, stored as {4, 1}, before the steps wrap to {0, 0}.
// The first press with nothing stored gives {0, 0}.
TEST_F(SourcesTest, ThePairControlStepsThroughTheInputsChannels) {
  struct Case {
    std::uint32_t channels;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  } cases[] = {
      {6, {{0, 0}, {2, 0}, {4, 0}, {0, 0}}},
      {5, {{0, 0}, {2, 0}, {4, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    // An id for each row, so no pair stored by an earlier row is stepped on from.
    const std::string id = fmt::format("pulse:ch{}", c.channels);
    select_input(id, c.channels);
    for (const auto& expected : c.steps) {
      pair_inputs(app);
      EXPECT_EQ(stored_pair(id), expected) << c.channels << " channels";
    }
  }
  // Two channels that carry sound are the only ones stepped through; the
  // loudest stands for the input's pair until one is stored.
  select_input("pulse:ch8", 8);
  // The loudest comes first in the list. With none stored, channel 6 counts as the current pair,
  // so the first press moves on to {2, 1} and the second wraps back to {6, 0}.
  app.sources.pair_candidates = {{6, false}, {2, true}};
  pair_inputs(app);
  EXPECT_EQ(stored_pair("pulse:ch8"), (std::pair<std::int64_t, std::int64_t>{2, 1}));
  pair_inputs(app);
  EXPECT_EQ(stored_pair("pulse:ch8"), (std::pair<std::int64_t, std::int64_t>{6, 0}));
  // An input of two channels has no pairs to step.
  select_input("pulse:stereo", 2);
  pair_inputs(app);
  EXPECT_FALSE(on_disk().input_pairs.contains("pulse:stereo"));
}

// An application's name counts only together with its identity; without it the label falls back to
// all audio. A chosen input that is no longer listed gives way to the first one listed, and with
// no inputs the label is a plain word.
TEST_F(SourcesTest, TheSourceButtonNamesWhatATakeRecords) {
  struct Case {
    const char* what;
    bool mac, mic;
    std::optional<std::string> name, bundle, device;
    bool inputs_listed;
    std::string label;
  } cases[] = {
      {"all sound", true, false, {}, {}, {}, true, "All audio"},
      {"a name without its identity", true, false, "Player", {}, {}, true, "All audio"},
      {"an application", true, false, "Player", "/usr/bin/player", {}, true, "Player"},
      {"with the first input",
       true,
       true,
       "Player",
       "/usr/bin/player",
       {},
       true,
       "Player + USB Mic"},
      {"the chosen input", false, true, {}, {}, "pulse:desk", true, "Desk Mic"},
      {"an input that is gone", false, true, {}, {}, "pulse:gone", true, "USB Mic"},
      {"no inputs at all", false, true, {}, {}, {}, false, "Mic"},
  };
  for (const Case& c : cases) {
    app.settings.mac_sound_on = c.mac;
    app.settings.mic_on = c.mic;
    app.settings.source_name = c.name;
    app.settings.source_bundle_id = c.bundle;
    app.settings.mic_device = c.device;
    // The fake's inputs are not put back, so the row that clears them has to stay last.
    if (!c.inputs_listed) capture->mics.clear();
    EXPECT_EQ(source_label(app), c.label) << c.what;
  }
  // The inputs are listed on the spot, never stored.
  EXPECT_TRUE(app.sources.microphones.empty());
}

// Channels are stored from 0 but shown from 1: {4, 1} reads as input 5, and {0, 0} as inputs 1–2.
// Starting a take on eight channels with no pair stores {0, 0}; on two channels nothing is stored
// or shown.
TEST_F(SourcesTest, ARunningTakeOnAChannelPairShowsItsChannels) {
  struct Case {
    std::uint32_t channels;
    std::optional<std::pair<std::int64_t, std::int64_t>> stored;
    std::string suffix;
    std::optional<std::pair<std::int64_t, std::int64_t>> stored_after;
  } cases[] = {
      {5, std::pair<std::int64_t, std::int64_t>{4, 1}, " · Input\u00A05",
       std::pair<std::int64_t, std::int64_t>{4, 1}},
      {8, {}, " · Inputs\u00A01–2", std::pair<std::int64_t, std::int64_t>{0, 0}},
      {2, {}, "", {}},
  };
  for (const Case& c : cases) {
    app.settings.mac_sound_on = false;
    app.settings.input_pairs.clear();
    const std::string id = fmt::format("pulse:in{}", c.channels);
    select_input(id, c.channels);
    if (c.stored) app.settings.input_pairs[id] = *c.stored;
    app.sources.microphones = {{id, "Interface"}};
    toggle_record(app, loop);
    run_workers();
    ASSERT_TRUE(app.record.take);
    EXPECT_EQ(source_label(app), "Interface" + c.suffix) << c.channels;
    if (c.stored_after) {
      EXPECT_EQ(stored_pair(id), *c.stored_after) << c.channels;
    } else {
      EXPECT_FALSE(on_disk().input_pairs.contains(id)) << c.channels;
    }
    // Ends the take, so that the next row's toggle starts a new one.
    toggle_record(app, loop);
  }
}

TEST_F(SourcesTest, TheListsAreKeptCurrentOneWorkerAtATime) {
  // Focus and an input that is on are both needed before the probe will listen at the end of this
  // chain.
  app.main_window_focused = true;
  app.settings.mic_on = true;
  capture->channels = {{"pulse:usb", 4}};
  start_mic_listing(app);
  start_mic_listing(app);  // one listing at a time
  EXPECT_EQ(spawned().size(), 1u);
  run_workers();  // the list arrives, then the first input's channel count
  EXPECT_FALSE(app.sources.mic_listing);
  ASSERT_EQ(app.sources.microphones.size(), 2u);
  EXPECT_EQ(app.sources.microphones[0].name, "USB Mic");
  EXPECT_EQ(app.sources.mic_channels.at("pulse:usb"), 4u);
  // Four channels and no pair yet: the probe listens to find one.
  EXPECT_EQ(capture->probes, std::vector<std::string>{"pulse:usb"});
  ASSERT_TRUE(app.sources.probe.probe);
  // A count that is known is not asked again.
  const std::size_t threads = spawned().size();
  start_mic_info(app);
  EXPECT_EQ(spawned().size(), threads);

  // The applications playing sound, replaced only when they changed.
  capture->sessions.push_back({"/usr/bin/radio", "Radio", {7}, false});
  refresh_sources(app);
  EXPECT_EQ(app.sources.audio_sessions.size(), 2u);
  EXPECT_TRUE(app.sources.sessions_refreshed_at);
}

// Without focus, with the input off or during a take there is no probe. Otherwise it runs if the
// picker is open, or if the input has more than two channels and no stored pair. Six channels with
// a closed picker therefore probe until a pair is known.
TEST_F(SourcesTest, TheProbeRunsOnlyWhileItIsOfUse) {
  struct Case {
    const char* what;
    bool focused, mic, picker, take;
    std::uint32_t channels;
    bool pair_stored, probes;
  } cases[] = {
      {"picker open", true, true, true, false, 2, false, true},
      {"picker closed, two channels", true, true, false, false, 2, false, false},
      {"picker closed, needs a pair", true, true, false, false, 6, false, true},
      {"picker closed, pair known", true, true, false, false, 6, true, false},
      {"window not focused", false, true, true, false, 2, false, false},
      {"input off", true, false, true, false, 2, false, false},
      {"a take runs", true, true, true, true, 2, false, false},
  };
  for (const Case& c : cases) {
    // Closes the last row's probe and forgets its record, so the result belongs to this row alone.
    stop_input_probe(app);
    capture->probes.clear();
    select_input("pulse:usb", c.channels);
    app.settings.mic_on = c.mic;
    app.settings.input_pairs.clear();
    if (c.pair_stored) app.settings.input_pairs["pulse:usb"] = {0, 0};
    app.main_window_focused = c.focused;
    app.surfaces.source_picker_open = c.picker;
    if (c.take) {
      toggle_record(app, loop);
      run_workers();
    }
    // Set once more after the take was started, so the tick sees the picker as the row asks for
    // it.
    app.surfaces.source_picker_open = c.picker;
    // The tick only asks for the probe; it is there after the worker has run.
    idle_tick(app);
    run_workers();
    EXPECT_EQ(app.sources.probe.probe.has_value(), c.probes) << c.what;
    if (c.take) toggle_record(app, loop);
  }
}

TEST_F(SourcesTest, TheMetersFindTheChannelsThatCarrySound) {
  app.main_window_focused = true;
  app.surfaces.source_picker_open = true;
  select_input("pulse:usb", 6);
  capture->channels = {{"pulse:usb", 6}};
  start_input_probe(app);
  run_workers();
  ASSERT_TRUE(app.sources.probe.probe);
  // Channels 0-1 quiet, 2 alone loud, 4-5 both a little.
  const float levels[6] = {0.0f, 0.0f, 0.5f, 0.0f, 0.02f, 0.03f};
  for (int i = 0; i < 6; ++i) capture->meters->levels[i] = levels[i];
  // With no last reading noted, the tick reads the new levels without the clock being moved.
  app.sources.meters_read_at.reset();
  idle_tick(app);
  ASSERT_EQ(app.sources.pair_candidates.size(), 2u);
  EXPECT_EQ(app.sources.pair_candidates[0].first, 2u);
  EXPECT_TRUE(app.sources.pair_candidates[0].single);
  EXPECT_EQ(app.sources.pair_candidates[1].first, 4u);
  EXPECT_FALSE(app.sources.pair_candidates[1].single);
  // The loudest becomes the take's pair while none is stored.
  ASSERT_TRUE(selected_input_pair(app));
  EXPECT_EQ(selected_input_pair(app)->first, 2u);
}

TEST_F(SourcesTest, TheOpenPickerListsAgainOnceASecond) {
  app.surfaces.source_picker_open = true;
  idle_tick(app);
  const std::size_t after_first = spawned().size();
  EXPECT_GE(after_first, 1u);  // the input listing
  // The first listing must finish, or the rule of one listing at a time would hold back the later
  // one whatever the clock says.
  run_workers();
  fakes.clock->advance(999ms);
  idle_tick(app);
  EXPECT_EQ(spawned().size(), after_first);
  // The limit is inclusive: 999 ms after the first listing is too early, 1000 ms is enough.
  fakes.clock->advance(1ms);
  idle_tick(app);
  EXPECT_GT(spawned().size(), after_first);
}

}  // namespace
}  // namespace zib
