/*
 * Turns menu commands into hand-out requests. The public functions build a request and pass it to
 * a helper that closes the menu, checks the selection and calls hand_out_clip. The audio-with-MIDI
 * action does these steps itself, because it must write the MIDI from the clip first. A redraw
 * follows even when nothing is handed out, since the menu has closed by then.
 */
#include "app/export_actions.h"

#include <optional>

#include "app/app.h"
#include "app/handout.h"
#include "export/chords_midi.h"

namespace zib {

namespace {

std::optional<std::size_t> clip_to_hand_out(const AppState& app) {
  if (app.take.phase != TakePhase::idle) return std::nullopt;
  // With 3 records, index 2 passes and 3 gives none, so the callers may index the records without
  // a check of their own.
  if (!app.selected || *app.selected >= app.library.records.size()) return std::nullopt;
  return app.selected;
}

void from_export_menu(AppState& app, HandOutRequest request) {
  app.surfaces.export_menu_open = false;
  if (auto index = clip_to_hand_out(app)) hand_out_clip(app, *index, std::move(request));
  request_redraw(app);
}

void from_share_menu(AppState& app, HandOutRequest request) {
  app.surfaces.share_menu_open = false;
  if (auto index = clip_to_hand_out(app)) hand_out_clip(app, *index, std::move(request));
  request_redraw(app);
}

}  // namespace

void copy_clip_audio(AppState& app) {
  from_export_menu(app, handout::Copy{});
}

void export_clip_audio(AppState& app) {
  from_export_menu(app, handout::Save{});
}

void export_audio_and_midi(AppState& app) {
  app.surfaces.export_menu_open = false;
  if (auto index = clip_to_hand_out(app)) {
    if (auto midi = write_chords_midi(app.library.records[*index]))
      hand_out_clip(app, *index, handout::SaveWithChords{std::move(*midi)});
  }
  request_redraw(app);
}

void share_clip(AppState& app, std::uint32_t service) {
  from_share_menu(app, handout::Share{service});
}

void show_in_explorer(AppState& app) {
  from_share_menu(app, handout::ShowInExplorer{});
}

}  // namespace zib
