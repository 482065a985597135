// A shell that records what the application hands the desktop, and answers the
// Save-as dialog as a test tells it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace zib::test {

class FakeShell final : public platform::Shell {
 public:
  bool copy_file_to_clipboard(const std::filesystem::path& file) override {
    clipboard_files.push_back(file);
    return clipboard_works;
  }
  bool copy_text_to_clipboard(std::string_view text) override {
    clipboard_text = std::string(text);
    return clipboard_works;
  }
  void request_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    // Answered later, when the test calls `text_request`, as the desktop does.
    text_request = std::move(done);
  }
  void show_save_dialog(const platform::SaveDialogRequest& request, platform::Window*,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    dialogs.push_back(request);
    // The dialog answers later, as the real one does.
    answer = std::move(done);
  }
  void reveal_file(const std::filesystem::path& file) override { revealed.push_back(file); }
  bool drag_file_out(platform::Window&, const std::filesystem::path& file,
                     const platform::DragImage& image, std::function<void(bool)> done) override {
    dragged.push_back(file);
    drag_images.push_back(image);
    drag_done = std::move(done);
    return drag_works;
  }

  bool clipboard_works = true;
  bool drag_works = true;
  std::vector<std::filesystem::path> clipboard_files;
  std::optional<std::string> clipboard_text;
  std::vector<platform::SaveDialogRequest> dialogs;
  std::function<void(std::optional<std::filesystem::path>)> answer;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::filesystem::path> dragged;
  std::vector<platform::DragImage> drag_images;
  std::function<void(bool)> drag_done;
  std::function<void(std::optional<std::string>)> text_request;
};

}  // namespace zib::test
