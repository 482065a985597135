// The model files carried inside the executable, assembled in from assets/models.
// The spectrum and chord models are not trained yet; their slots stay empty.
extern "C" const char zib_note_model_begin[];
extern "C" const char zib_note_model_end[];

__asm__(
    ".section .rodata\n"
    ".balign 64\n"
    ".global zib_note_model_begin\n"
    ".global zib_note_model_end\n"
    "zib_note_model_begin:\n"
    ".incbin \"" ZIB_MODELS_DIR
    "/note_model.onnx\"\n"
    "zib_note_model_end:\n"
    ".previous\n");
