// A headless application with one selected clip and, when a test asks for it,
// a main window of a given logical size, for the clip view and its drags.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "app/fakes.h"
#include "app/undo.h"
#include "support/temp_env.h"

namespace zib::test {

struct ClipViewFixture : ::testing::Test {
  TempEnv env;
  FakePorts fakes;
  FakeLoop loop;
  AppState app = new_app(loop.proxy(), fakes.ports());

  // A clip of `duration_s`, trimmed to `in_f`..`out_f`, selected; Auto-trim off
  // so that the view shows the whole clip unless a test turns it on.
  Recording& add_clip(double duration_s, double in_f = 0, double out_f = 1) {
    Recording r;
    r.id = "C11C0000-0000-4000-8000-000000000001";
    r.title = "Clip 1";
    r.duration = duration_s;
    r.in_f = in_f;
    r.out_f = out_f;
    r.master_file = r.id + ".caf";
    app.library.records = {r};
    app.selected = 0;
    app.settings.auto_trim = false;
    return app.library.records[0];
  }
  // 120 BPM on a 10-s clip: a beat line every 0.05 of the clip from `first`
  // (which lies within 0.006 of the silence at the start, so the grid keeps it).
  Recording& add_beat_clip(double first = 0.1, double in_f = 0.2, double out_f = 0.8) {
    Recording& r = add_clip(10, in_f, out_f);
    r.bpm = 120;
    r.first_beat_s = first * 10;
    r.silence_start = first;
    return r;
  }
  Recording& clip() { return app.library.records[0]; }

  FakeWindow& open_window(double width, double height = 760, bool list_hidden = false,
                          double scale = 1) {
    platform::WindowAttributes a;
    a.width = width;
    a.height = height;
    auto w = std::make_unique<FakeWindow>(1, a);
    w->scale = scale;
    w->size = {int(width * scale), int(height * scale)};
    FakeWindow& out = *w;
    app.main_window = std::move(w);
    app.settings.list_hidden = list_hidden;
    return out;
  }

  platform::Instant now() const { return fakes.clock->now(); }

  // Whether this build's undo history records clip edits (it may be built
  // without it); the probe leaves the history empty.
  bool history_records_edits() {
    Recording before = clip();
    before.title += " (probe)";
    push_clip_edit(app, before, "probe");
    const bool records = !app.history.undo_stack.empty();
    app.history = {};
    return records;
  }
  // The newest undo entry as a "Trim" edit: the trim it restores.
  void expect_one_trim_entry(double in_f, double out_f) {
    ASSERT_EQ(app.history.undo_stack.size(), 1u);
    const auto* edit = std::get_if<undo_entry::Edit>(&app.history.undo_stack.back());
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->label, "Trim");
    EXPECT_DOUBLE_EQ(edit->before.in_f, in_f);
    EXPECT_DOUBLE_EQ(edit->before.out_f, out_f);
    EXPECT_DOUBLE_EQ(edit->after.in_f, clip().in_f);
    EXPECT_DOUBLE_EQ(edit->after.out_f, clip().out_f);
  }
};

}  // namespace zib::test
