/*
 * Turns the embedded model files into plans that the whole process shares. model_set keeps one
 * slot, whose first use runs init_models; that passes each file to nn::load_plan together with the
 * input type and shape the plan is built for. The slot holds on to the outcome, so a failure is as
 * lasting as a success.
 */
#include "nn/models.h"

#include <fmt/format.h>

namespace zib {

Result<std::shared_ptr<const nn::Plan>> load_model(std::string_view bytes, std::int64_t n,
                                                   bool channels_first) {
  const std::int64_t F = nn::InputFact::kSymbolic;
  nn::InputFact fact{nn::DType::f32, channels_first ? nn::Shape{1, n, F} : nn::Shape{1, F, n}};
  return nn::load_plan(bytes, fact);
}

ModelSetResult init_models(const ModelBytes& bytes) {
  auto failure = [](const Error& e) { return fail(e.within(kEngineName)); };
  struct Step {
    std::string_view name, bytes;
  };
  // All three are checked before any is loaded, so a missing note model is reported without first
  // building the other two plans.
  for (const Step& s :
       {Step{"spectrum", bytes.spectrum}, Step{"chord", bytes.chord}, Step{"note", bytes.note}})
    if (s.bytes.empty())
      return failure(
          {ErrorKind::not_found, 0, fmt::format("the {} model is not part of this build", s.name)});
  ModelSet set;
  auto spectrum = load_model(bytes.spectrum, 84, true);
  if (!spectrum) return failure(spectrum.error());
  set.spectrum = std::move(*spectrum);
  auto chord = load_model(bytes.chord, 128, false);
  if (!chord) return failure(chord.error());
  set.chord = std::move(*chord);
  auto note = nn::load_plan(bytes.note, {nn::DType::f32, {1, 43844, 1}});
  if (!note) return failure(note.error());
  set.note = std::move(*note);
  return set;
}

ModelSetResult init_models() {
  return init_models(embedded_models());
}

Result<const ModelSet*> ModelSetSlot::get() {
  std::call_once(once_, [this] { result_ = build_(); });
  // call_once has returned, so result_ is filled; the pointer handed out refers into this slot and
  // lives as long as it does.
  if (!*result_) return fail(result_->error());
  return &**result_;
}

Result<const ModelSet*> model_set() {
  // Never destroyed: detached threads may still run models while the process exits.
  static auto* slot = new ModelSetSlot([] { return init_models(); });
  return slot->get();
}

}  // namespace zib
