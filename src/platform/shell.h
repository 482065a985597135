// What handing a clip's file to the rest of the desktop needs of the shell: the
// clipboard (a file, or text), the asynchronous Save-as dialog, the file
// manager's "show this file", and dragging a file out of one of our windows.
// `make_desktop_shell` gives the real one (GTK and D-Bus); tests hand in fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace zib::platform {

namespace fs = std::filesystem;

struct SaveDialogRequest {
  fs::path start_folder;
  std::string suggested_name;
  // One file type: its display name ("WAV") and pattern ("*.wav"); none when
  // the suggested name has no extension.
  std::optional<std::pair<std::string, std::string>> filter;
};

// The picture that follows the pointer during a drag-out: premultiplied RGBA,
// top row first, and the hot spot in its pixels.
struct DragImage {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  int hot_x = 0, hot_y = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Offers one file as a copied file (file URI list); false when the clipboard
  // could not be taken.
  virtual bool copy_file_to_clipboard(const fs::path& file) = 0;
  virtual bool copy_text_to_clipboard(std::string_view text) = 0;
  // Asks for the clipboard's text and returns at once; `done` runs later on
  // the UI thread with the UTF-8 text, or none when the clipboard holds no
  // text or cannot be read. Never runs a nested main loop.
  virtual void request_clipboard_text(std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
  }
  // Opens the Save-as dialog and returns at once; `done` runs later on the UI
  // thread with the chosen path, or none when the user cancelled or no dialog
  // could be made. The dialog asks before replacing an existing file.
  virtual void show_save_dialog(const SaveDialogRequest& request, Window* owner,
                                std::function<void(std::optional<fs::path>)> done) = 0;
  // Shows the file selected in the file manager (or, failing that, opens its
  // folder); never waits for it.
  virtual void reveal_file(const fs::path& file) = 0;
  // Starts dragging the file out of `window` (the left button is held) as a
  // copy; `done` runs on the UI thread when it ends (true: dropped). False when
  // no drag could start.
  virtual bool drag_file_out(Window& window, const fs::path& file, const DragImage& image,
                             std::function<void(bool dropped)> done) = 0;
};

std::shared_ptr<Shell> make_desktop_shell();

// A file's URI with every byte outside the unreserved set percent-encoded
// ("#" becomes %23, a space %20), so that no receiver cuts the name short.
std::string file_uri(const fs::path& file);

}  // namespace zib::platform
