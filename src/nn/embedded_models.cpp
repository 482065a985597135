// The model files carried inside the executable, assembled in from assets/models.
// A model whose file is not there (the spectrum and chord models until they are
// trained) has an empty slot, and building the model set reports it missing.
#include "nn/models.h"

#define ZIB_EMBED(symbol, file)                           \
  __asm__(                                                \
      ".section .rodata\n"                                \
      ".balign 64\n"                                      \
      ".global " #symbol                                  \
      "_begin\n"                                          \
      ".global " #symbol "_end\n" #symbol                 \
      "_begin:\n"                                         \
      ".incbin \"" ZIB_MODELS_DIR "/" file "\"\n" #symbol \
      "_end:\n"                                           \
      ".previous\n");                                     \
  extern "C" const char symbol##_begin[];                 \
  extern "C" const char symbol##_end[];

ZIB_EMBED(zib_note_model, "note_model.onnx")
#ifdef ZIB_HAS_SPECTRUM_MODEL
ZIB_EMBED(zib_spectrum_model, "spectrum_model.onnx")
#endif
#ifdef ZIB_HAS_CHORD_MODEL
ZIB_EMBED(zib_chord_model, "chord_model.onnx")
#endif

namespace zib {

namespace {
std::string_view between(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
}  // namespace

ModelBytes embedded_models() {
  ModelBytes bytes;
#ifdef ZIB_HAS_SPECTRUM_MODEL
  bytes.spectrum = between(zib_spectrum_model_begin, zib_spectrum_model_end);
#endif
#ifdef ZIB_HAS_CHORD_MODEL
  bytes.chord = between(zib_chord_model_begin, zib_chord_model_end);
#endif
  bytes.note = between(zib_note_model_begin, zib_note_model_end);
  return bytes;
}

}  // namespace zib
