/*
 * Routes input-method events to the text field being edited. A composition is kept apart in
 * ime_preedit, and a commit clears it and inserts the final text into the field. The rename field
 * comes before the search field.
 */
#include "app/ime.h"

#include "app/app.h"
#include "ui/text_field.h"

namespace zib {

namespace {

// An index past the end of the library counts as not renaming, so the text goes to the search
// field if that is focused.
bool renaming(const AppState& app) {
  return app.panes.rename_index && *app.panes.rename_index < app.library.records.size();
}

}  // namespace

void on_ime(AppState& app, const ImeEvent& event) {
  PaneState& panes = app.panes;
  switch (event.kind) {
    case ImeEvent::Kind::enabled:
    case ImeEvent::Kind::disabled:
      app.ime_preedit.reset();
      request_redraw(app);
      break;
    case ImeEvent::Kind::preedit: {
      const bool field_focused = renaming(app) || panes.search_focused;
      // An empty preedit means the composition is gone, so it clears the stored one.
      if (!event.text.empty() && field_focused) {
        app.ime_preedit = event.text;
      } else {
        app.ime_preedit.reset();
      }
      request_redraw(app);
      break;
    }
    case ImeEvent::Kind::commit:
      app.ime_preedit.reset();
      if (renaming(app)) {
        field_insert(panes.rename_field, event.text);
      } else if (panes.search_focused) {
        field_insert(panes.search_field, event.text);
        // The list shows the matches from their top.
        app.list_scroll = 0;
      } else {
        return;
      }
      request_redraw(app);
      break;
  }
}

}  // namespace zib
