/*
 * Builds the node tree a screen reader walks, one for the main window and a smaller one for
 * popups. The main tree starts from the hit regions in the app state: they are reduced to one per
 * element, cut down to the overlay if there is one, sorted into reading order and labelled by
 * accessible_label. Rows and chords are gathered under parents of their own. The table
 * app.a11y.nodes is refilled on the way and maps ids back to elements; placing the extra nodes and
 * choosing the focus both read it, so they must come after the labelling loop.
 */
#include "a11y/tree.h"

#include <algorithm>
#include <cmath>

#include "a11y/labels.h"
#include "base/numeric.h"
#include "draw/clip_pane.h"

namespace zib {

namespace {

using platform::A11yAction;
using platform::A11yNode;
using platform::A11yRole;

// A kind missing from this list counts as an overlay, and one such region hides the whole base
// window from the reader. A new kind for the main window therefore has to be added here.
bool is_base_kind(UiKind kind) {
  switch (kind) {
    case UiKind::ZoomRow:
    case UiKind::Navigator:
    case UiKind::ListIcon:
    case UiKind::Source:
    case UiKind::Record:
    case UiKind::Search:
    case UiKind::SearchClear:
    case UiKind::Row:
    case UiKind::Play:
    case UiKind::AutoTrim:
    case UiKind::Delete:
    case UiKind::Share:
    case UiKind::Export:
    case UiKind::Discard:
    case UiKind::Waveform:
    case UiKind::Chord:
    case UiKind::ChordRow:
    case UiKind::WaveChord:
    case UiKind::Handle:
    case UiKind::KeyAlt:
    case UiKind::TempoAlt:
    case UiKind::Undo:
    case UiKind::TrySong:
    case UiKind::AudioSettings:
    case UiKind::Peek:
      return true;
    default:
      return false;
  }
}

bool is_top_bar_kind(UiKind kind) {
  return kind == UiKind::ListIcon || kind == UiKind::Source || kind == UiKind::Record ||
         kind == UiKind::Search || kind == UiKind::SearchClear;
}

// Lower groups are read first. The default group holds exactly the kinds that is_base_kind
// rejects, so elements of an overlay are ordered by position alone.
int reading_group(UiKind kind) {
  switch (kind) {
    case UiKind::ListIcon:
    case UiKind::Source:
    case UiKind::Record:
    case UiKind::Search:
    case UiKind::SearchClear:
      return 0;
    case UiKind::Row:
    case UiKind::TrySong:
    case UiKind::Peek:
      return 1;
    case UiKind::ZoomRow:
    case UiKind::Navigator:
    case UiKind::Waveform:
    case UiKind::Chord:
    case UiKind::ChordRow:
    case UiKind::WaveChord:
    case UiKind::Handle:
    case UiKind::KeyAlt:
    case UiKind::TempoAlt:
    case UiKind::AudioSettings:
      return 2;
    case UiKind::Play:
    case UiKind::AutoTrim:
    case UiKind::Delete:
    case UiKind::Share:
    case UiKind::Export:
    case UiKind::Discard:
    case UiKind::Undo:
      return 3;
    default:
      return 4;
  }
}

// Inserts `id` before the first root child whose element is not accepted by
// `stays_before`; ids not in the table are passed over.
template <class Pred>
void insert_before_first(std::vector<std::uint64_t>& children, const A11yNodeTable& table,
                         std::uint64_t id, Pred stays_before) {
  // If no child qualifies, the search ends at the end of the vector and the id is appended.
  auto at = std::ranges::find_if(children, [&](std::uint64_t child) {
    auto entry = std::ranges::find(table, child, &A11yNodeTable::value_type::first);
    return entry != table.end() && !stays_before(entry->second.kind);
  });
  children.insert(at, id);
}

// The text goes into the value and the label stays empty. Callers do not enter these nodes in the
// table, so they cannot be chosen as the focus of the main tree.
A11yNode text_node(std::uint64_t id, std::string value, bool live) {
  A11yNode node;
  node.id = id;
  node.role = A11yRole::label;
  node.value = plain_spaces(value);
  node.live_polite = live;
  return node;
}

bool in_table(const A11yNodeTable& table, std::uint64_t id) {
  return std::ranges::find(table, id, &A11yNodeTable::value_type::first) != table.end();
}

std::optional<std::string> silent_take_text(const AppState& app) {
  if (!app.selected || *app.selected >= app.library.records.size()) return std::nullopt;
  if (take_active(app.take)) return std::nullopt;
  const Recording& clip = app.library.records[*app.selected];
  // Absent or empty peaks mean that the sound is not known yet, which must not be reported as
  // silence.
  auto peaks = app.peaks_cache.find(clip.id);
  if (peaks == app.peaks_cache.end() || peaks->second.empty()) return std::nullopt;
  if (std::ranges::any_of(peaks->second, [](float p) { return p > 0; })) return std::nullopt;
  // The access warning joins once the audio-access probe keeps its flag in the state.
  const SilentNotice notice = clip.input_only
                                  ? SilentNotice{SilentNotice::Kind::InputSilent, clip.source_name}
                                  : SilentNotice{SilentNotice::Kind::Silent, {}};
  const SilentTexts texts = silent_take_message(notice);
  return texts.title + " " + texts.body;
}

// A toast takes precedence over a drag hint. Its line breaks become pauses in speech:
// "Saved\nUndo" is read as "Saved, Undo".
std::optional<std::string> status_text(const AppState& app) {
  if (app.toast_card) {
    std::string text = app.toast_card->text;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
      text.replace(at, 1, ", ");
    return text;
  }
  if (app.drag_hint) return app.drag_hint->text;
  return std::nullopt;
}

}  // namespace

bool a11y_reading_order_less(const HitRegion& a, const HitRegion& b) {
  const int ga = reading_group(a.element.kind), gb = reading_group(b.element.kind);
  if (ga != gb) return ga < gb;
  // Tops are rounded to bands of 4 units, so controls slightly out of line still read left to
  // right: 100 and 101 share band 25. Whole bands keep the order consistent for sorting, which a
  // plain "closer than 4" test would not.
  const auto row = [](double y0) { return sat_round<std::int64_t>(y0 / 4); };
  if (row(a.y0) != row(b.y0)) return row(a.y0) < row(b.y0);
  // Regions that agree in group, band and tenth of a unit compare as equal and keep their earlier
  // order, as the sort is stable.
  const auto column = [](double x0) { return sat_cast<std::int64_t>(std::trunc(x0 * 10)); };
  return column(a.x0) < column(b.x0);
}

platform::A11yTree build_a11y_tree(AppState& app, double scale) {
  std::vector<HitRegion> entries;
  for (const HitRegion& r : app.last_hit_regions) {
    // The first region of an element wins. Node ids are made from the element alone, so a second
    // region would put the same id into the tree twice.
    if (std::ranges::none_of(entries, [&](const HitRegion& e) { return e.element == r.element; }))
      entries.push_back(r);
  }
  const bool overlay = std::ranges::any_of(
      entries, [](const HitRegion& e) { return !is_base_kind(e.element.kind); });
  // With an overlay open the reader cannot reach what lies beneath it.
  if (overlay)
    std::erase_if(entries, [](const HitRegion& e) { return is_base_kind(e.element.kind); });
  std::ranges::stable_sort(entries, a11y_reading_order_less);

  A11yNodeTable& table = app.a11y.nodes;
  // Ids from the previous tree must go, or a vanished element could still be found and given the
  // focus.
  table.clear();
  platform::A11yTree tree;
  std::vector<std::uint64_t> root_children, list_children, chord_children;
  for (const HitRegion& entry : entries) {
    std::optional<AccessibleLabel> label = accessible_label(app, entry.element);
    if (!label) continue;
    A11yNode node;
    node.id = node_id_for_element(entry.element);
    node.role = label->role;
    node.label = std::move(label->label);
    node.value = std::move(label->value);
    node.toggled = label->toggled;
    node.selected = label->selected;
    node.disabled = label->disabled;
    // A disabled element stays in the tree and can be read, but offers no actions, not even focus.
    if (!label->disabled) {
      node.actions = {A11yAction::click, A11yAction::focus};
      if (label->adjustable) {
        node.actions.push_back(A11yAction::decrement);
        node.actions.push_back(A11yAction::increment);
      }
      if (entry.element.kind == UiKind::Row || entry.element.kind == UiKind::Waveform)
        node.actions.push_back(A11yAction::show_context_menu);
    }
    node.bounds = platform::A11yRect{entry.x0, entry.y0, entry.x1, entry.y1};
    table.emplace_back(node.id, entry.element);
    const UiKind kind = entry.element.kind;
    if (kind == UiKind::Row) {
      list_children.push_back(node.id);
    } else if (kind == UiKind::Chord || kind == UiKind::ChordRow) {
      // The first chord puts the group's id among the root children, which fixes the group's place
      // in the reading order. Later chords join the group alone.
      if (chord_children.empty()) root_children.push_back(kA11yChordsNode);
      chord_children.push_back(node.id);
    } else {
      root_children.push_back(node.id);
    }
    tree.nodes.push_back(std::move(node));
  }
  // Parents are added after their children because the child lists are complete only now. Reading
  // order comes from those lists, not from the order of tree.nodes.
  if (!chord_children.empty()) {
    A11yNode group;
    group.id = kA11yChordsNode;
    group.role = A11yRole::group;
    group.label = "Chords";
    group.children = std::move(chord_children);
    tree.nodes.push_back(std::move(group));
  }
  if (!list_children.empty()) {
    A11yNode list;
    list.id = kA11yClipListNode;
    list.role = A11yRole::list;
    list.label = "Clips";
    list.children = std::move(list_children);
    tree.nodes.push_back(std::move(list));
    // Rows were kept out of the root children, so the list still needs its place, behind the top
    // bar's controls.
    insert_before_first(root_children, table, kA11yClipListNode, is_top_bar_kind);
  }
  if (!overlay) {
    if (auto silent = silent_take_text(app)) {
      tree.nodes.push_back(text_node(kA11ySilentNode, *silent, false));
      // Places the notice ahead of the first clip or playback control. The list's id is not in the
      // table and is passed over, so Source, list, Waveform becomes Source, list, notice,
      // Waveform.
      insert_before_first(root_children, table, kA11ySilentNode, [](UiKind k) {
        return is_top_bar_kind(k) || k == UiKind::Row || k == UiKind::TrySong || k == UiKind::Peek;
      });
    }
    if (auto status = status_text(app)) {
      tree.nodes.push_back(text_node(kA11yStatusNode, *status, true));
      root_children.push_back(kA11yStatusNode);
    }
  }
  A11yNode window;
  window.id = kA11yWindowNode;
  window.role = A11yRole::window;
  window.label = "ZIB Audio Recorder";
  window.scale = scale;
  window.children = std::move(root_children);
  // The window goes in front once its children are settled. Shifting the other nodes does no harm,
  // since parents refer to them by id and not by position.
  tree.nodes.insert(tree.nodes.begin(), std::move(window));

  // A fallback taken from the app's own state: a focused trim handle first, then the search field,
  // then the selected row.
  std::optional<UiElement> candidate;
  if (app.surfaces.focused_element && app.surfaces.focused_element->kind == UiKind::Handle) {
    candidate = app.surfaces.focused_element;
  } else if (app.panes.search_focused) {
    candidate = UiElement::of(UiKind::Search);
  } else if (app.selected) {
    candidate = UiElement::indexed(UiKind::Row, *app.selected);
  }
  tree.focus = kA11yWindowNode;
  // The stored focus wins while its element is still in this tree. Otherwise the candidate is
  // tried, and the window is the last resort, so the focus always names a node that exists.
  if (app.a11y.focus && in_table(table, *app.a11y.focus)) {
    tree.focus = *app.a11y.focus;
  } else if (candidate && in_table(table, node_id_for_element(*candidate))) {
    tree.focus = node_id_for_element(*candidate);
  }
  return tree;
}

// Takes the buttons in the order given, without sorting, and leaves the main window's table alone.
platform::A11yTree build_popup_tree(const std::string& title,
                                    const std::optional<std::string>& body,
                                    const std::vector<AlertButtonItem>& items, double scale) {
  platform::A11yTree tree;
  A11yNode dialog;
  dialog.id = kA11yWindowNode;
  dialog.role = A11yRole::dialog;
  dialog.label = plain_spaces(title);
  dialog.scale = scale;
  tree.nodes.push_back(dialog);
  if (body && !body->empty()) {
    tree.nodes.push_back(text_node(kA11yStatusNode, *body, true));
    // The dialog was copied into the vector, so children are added through tree.nodes[0]; a
    // reference kept across push_back could be left dangling.
    tree.nodes[0].children.push_back(kA11yStatusNode);
  }
  std::optional<std::uint64_t> focus;
  for (const AlertButtonItem& item : items) {
    A11yNode button;
    button.id = node_id_for_element(item.element);
    button.role = A11yRole::button;
    button.label = plain_spaces(item.label);
    button.bounds = platform::A11yRect{item.rect.x0, item.rect.y0, item.rect.x1, item.rect.y1};
    button.actions = {A11yAction::click, A11yAction::focus};
    tree.nodes[0].children.push_back(button.id);
    // Focus starts on the first button other than UpdateClose. With no such button it stays on the
    // dialog.
    if (!focus && item.element.kind != UiKind::UpdateClose) focus = button.id;
    tree.nodes.push_back(std::move(button));
  }
  tree.focus = focus.value_or(kA11yWindowNode);
  return tree;
}

}  // namespace zib
