#include "draw/transient_hints.h"

#include "state/app_state.h"

namespace zib {

TransientHints transient_hints(const AppState& app, platform::Instant now) {
  TransientHints h;
  const AnimationValues anim = ease_animations(app.anim, 0, now);
  h.loop_fade = anim.loop_fade;
  h.loop_bounce = anim.loop_bounce;
  h.copied_flash = anim.copied_flash;
  h.copied_fade = anim.copied_fade;
  h.hint_fade = anim.hint_fade;
  h.snap_bounce = anim.snap_bounce;
  const bool selected = app.selected && *app.selected < app.library.records.size();
  if (!selected) return h;
  h.loop_on = app.playback.looping_clips.contains(app.library.records[*app.selected].id);
  if (app.take.phase != TakePhase::idle) return h;
  // A hovered handle shows its pill. Hand-outs, trim drags and selection
  // gestures are not kept by the state yet, so nothing else shows.
  const bool start = app.hovered && *app.hovered == UiElement::handle(HandleSide::Start);
  const bool end = app.hovered && *app.hovered == UiElement::handle(HandleSide::End);
  if (start) h.pill_list.push_back(0);
  if (end) h.pill_list.push_back(1);
  return h;
}

}  // namespace zib
