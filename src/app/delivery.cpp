// Serving a hand-out request with a finished render: the clipboard, Save-as
// (with the chords beside the audio when asked), a share, a copy in the user's
// clips folder shown in the file manager, or an armed drag-out. Dialogs answer
// later through a posted task, which first checks that the clip still exists.
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "app/app.h"
#include "app/handout.h"
#include "app/notices.h"
#include "export/file_names.h"
#include "handout/delivery_paths.h"
#include "log/alert.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "usage/usage.h"

namespace zib {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins several lambdas into one visitor for `std::visit`. A visit without a catch-all lambda
// stops compiling when a request type has no handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view kCopyFailed = "The clip couldn’t be copied";
constexpr std::string_view kSaveFailed = "The clip couldn’t be saved";
constexpr std::string_view kSaveWithChordsFailed = "Couldn’t save the clip and its chords";
constexpr std::string_view kShareFailed = "The clip couldn’t be shared";
constexpr std::string_view kRevealFailed = "Couldn’t show the clip in Explorer";

// Adds the closing full stop itself, so error texts are passed without one.
void alert_failure(std::string_view title, std::string_view error) {
  show_error_alert(title, fmt::format("{}.", error));
}

void queue_exported(AppState& app, const fs::path& file, std::string_view how) {
  queue_usage_event(app.usage, "clip_exported",
                    {{"format", json::Value(export_format_name(file))}, {"how", json::Value(how)}});
}

// Looks the clip up by id, since an index or pointer taken before a dialog opened may no longer
// fit the library when the answer comes.
bool clip_exists(const AppState& app, const std::string& clip_id) {
  for (const Recording& rec : app.library.records) {
    if (rec.id == clip_id) return true;
  }
  return false;
}

// The rendered file copied over `to` (the user has agreed to replace it),
// through a temporary sibling, so a failed copy never costs the file that was there.
Result<void> copy_render(const fs::path& render, const fs::path& to) {
  // “take.wav” is first written as “take.wav.partial” in the same folder, so the rename stays on
  // one file system and swaps the whole file in at once. Copying straight onto the target would
  // leave it cut short if the disk filled up.
  fs::path partial = to;
  partial += ".partial";
  std::error_code ec;
  // Overwriting lets a partial file left by an earlier, broken-off copy be reused instead of
  // failing this one.
  fs::copy_file(render, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, to, ec);
  if (ec) {
    // A code of its own for the clean-up, so that `ec` still holds the error that made the copy
    // fail.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail(Error::from_errno(ec.value()));
  }
  return {};
}

void deliver_copy(AppState& app, const fs::path& render) {
  // Everything after this uses the path that comes back, not `render`, because the clipboard gets
  // the file by its path.
  const fs::path file = mark_handout_kept(app.handout.cache, render);
  const bool copied = app.ports.shell && app.ports.shell->copy_file_to_clipboard(file);
  if (copied) {
    log_line(fmt::format("[export] copied {}", file.string()));
    show_toast(app, app.export_flash, "Copied", 1.4);
  } else {
    log_line("[export] the clipboard couldn't be written: nothing copied");
    show_toast(app, app.export_flash, "Not copied", 1.4);
  }
}

void save_plain(AppState& app, const fs::path& render, const fs::path& chosen) {
  // Only a copy that worked is counted and has its folder remembered; a failure leaves the
  // settings as they were.
  if (auto copied = copy_render(render, chosen); !copied) {
    alert_failure(kSaveFailed, copied.error().text);
    return;
  }
  queue_exported(app, chosen, "save");
  remember_save_folder(app, chosen);
}

// Writes the audio, then the MIDI, and replaces whatever is at either path, so callers must have
// settled that with the user. If the MIDI write fails, the audio stays on disk, but nothing is
// counted and the folder isn't remembered.
void save_with_chords_now(AppState& app, const fs::path& render, const ChordsSavePaths& paths,
                          const std::vector<std::uint8_t>& midi) {
  if (auto copied = copy_render(render, paths.audio); !copied) {
    alert_failure(kSaveWithChordsFailed, copied.error().text);
    return;
  }
  // A view of the MIDI bytes, not a copy; `midi` has to outlive the write.
  const std::string_view bytes(reinterpret_cast<const char*>(midi.data()), midi.size());
  if (auto written = platform::write_replace(paths.midi, bytes, ".mid.partial"); !written) {
    alert_failure(kSaveWithChordsFailed, written.error().text);
    return;
  }
  queue_exported(app, paths.audio, "save");
  queue_usage_event(app.usage, "midi_exported", {});
  remember_save_folder(app, paths.audio);
}

// The dialog asked only about the name the user typed; the forced extension
// and the MIDI beside it may name other files that already exist.
void save_with_chords(AppState& app, platform::EventLoop& loop, const fs::path& render,
                      const fs::path& chosen, std::vector<std::uint8_t> midi) {
  const ChordsSavePaths paths = chords_save_paths(chosen, render);
  std::optional<fs::path> existing;
  std::error_code ec;
  // `symlink_status` doesn't follow links, so a link whose target is gone still counts as an
  // existing file. The audio path is checked only when it differs from the name the dialog has
  // already asked about.
  if (paths.audio != chosen && fs::exists(fs::symlink_status(paths.audio, ec))) {
    existing = paths.audio;
  } else if (fs::exists(fs::symlink_status(paths.midi, ec))) {
    existing = paths.midi;
  }
  if (!existing) {
    save_with_chords_now(app, render, paths, midi);
    return;
  }
  Alert ask;
  ask.title = fmt::format("“{}” already exists", existing->filename().string());
  ask.body = "Do you want to replace it?";
  ask.first_label = "Replace";
  ask.second_label = "Cancel";
  // The action runs after this function has returned, so it holds its own copies of the paths and
  // bytes. Cancel has no action, so nothing is written.
  ask.first_action = [render, paths, midi = std::move(midi)](AppState& a, platform::EventLoop&) {
    save_with_chords_now(a, render, paths, midi);
  };
  queue_alert(app, loop, std::move(ask));
}

// Opens Save-as for the render; the answer comes back as a task.
void ask_where_to_save(AppState& app, const fs::path& render, std::string suggested,
                       std::string clip_id, std::optional<std::vector<std::uint8_t>> midi) {
  if (!app.ports.shell) return;
  platform::SaveDialogRequest request;
  request.start_folder = save_start_folder(app.settings.save_folder, documents_dir());
  // The filter is built from the suggested name and must come before the next line moves that name
  // away.
  request.filter = save_dialog_filter(suggested);
  request.suggested_name = std::move(suggested);
  // Holds copies and the event proxy, with no reference to `app`, since the answer can come long
  // after this call. The saving itself runs in the posted task, which is given the state by the
  // loop.
  auto answered = [proxy = app.proxy, render, clip_id = std::move(clip_id),
                   midi = std::move(midi)](std::optional<fs::path> chosen) {
    // A dialog closed without a choice posts nothing, so no file, toast or alert follows.
    if (!chosen) return;
    (void)post_app_event(proxy,
                         app_event::Task{[render, clip_id, midi, chosen = *chosen](
                                             AppState& a, platform::EventLoop& loop) mutable {
                           if (!clip_exists(a, clip_id)) return;
                           if (midi) {
                             save_with_chords(a, loop, render, chosen, std::move(*midi));
                           } else {
                             save_plain(a, render, chosen);
                           }
                         }});
  };
  app.ports.shell->show_save_dialog(request, app.main_window.get(), std::move(answered));
}

void show_in_file_manager(AppState& app, const fs::path& render) {
  const fs::path folder = documents_dir() / "ZIB" / "Clips";
  // `ec` keeps `create_directories` from throwing and isn't read afterwards; the failure the user
  // gets to see is the one `place_in_clips_folder` returns.
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto placed = place_in_clips_folder(folder, render);
  if (!placed) {
    alert_failure(kRevealFailed, placed.error().text);
    return;
  }
  if (app.ports.shell) app.ports.shell->reveal_file(*placed);
}

void arm_drag(AppState& app, std::size_t clip_index) {
  // The render may finish after the drag has ended. Only a drag still marked as started is armed
  // with the clip's index; otherwise a hint tells the user that the clip can be dragged now.
  if (app.handout.drag_out_started) {
    app.handout.drag_out_armed = clip_index;
    return;
  }
  show_toast(app, app.drag_hint, std::string(kDragReadyHint), 2.5);
}

}  // namespace

void on_export_ready(AppState& app, FinishedRender finished) {
  // Called for every finished render, before looking at what is pending, so a render nobody waits
  // for is still taken in.
  const bool handed_on = accept_render(app, finished.key, finished.folder, finished.result);
  auto& pending = app.handout.pending;
  // Matching by key means a render for other settings or another clip leaves the pending request
  // waiting for its own.
  if (pending && pending->key == finished.key) {
    PendingHandOut waiting = std::move(*pending);
    // Moving from an optional leaves it engaged, so it has to be reset; this comes before the
    // request is finished, which frees the slot for a new one.
    pending.reset();
    const platform::Instant now = app.ports.clock->now();
    // Quick renders get no done mark: one ready after 250 ms shows none, one ready after 300 ms
    // does.
    if (finished.result.ok() && now - waiting.requested_at >= 300ms) {
      app.handout.done_mark = RenderDoneMark{now, waiting.clip_id};
    }
    const Recording* clip = nullptr;
    for (const Recording& rec : app.library.records) {
      if (rec.id == waiting.clip_id) clip = &rec;
    }
    if (clip != nullptr) {
      // A copy, so the clip stays valid whatever finishing the request does to the library.
      const Recording copy = *clip;
      if (handed_on) {
        finish_export_request(app, std::move(waiting.request), copy, finished.result);
      } else if (!finished.result.ok() && finished.result.error() != "stopped") {
        // A render that wasn't handed on is still reported if it failed, except when it was
        // stopped, which ends the request without an alert.
        finish_export_request(app, std::move(waiting.request), copy, finished.result);
      }
    }
  }
  request_redraw(app);
}

void finish_export_request(AppState& app, HandOutRequest request, const Recording& clip,
                           const ExportResult& render) {
  // Saves aren't counted here, because the user can still cancel the dialog; `save_plain` and
  // `save_with_chords_now` count them once the files are written.
  if (render.ok()) {
    std::visit(
        Overloaded{
            [&](const handout::Copy&) { queue_exported(app, render.path(), "copy"); },
            [&](const handout::Share&) { queue_exported(app, render.path(), "share"); },
            [&](const handout::ShowInExplorer&) { queue_exported(app, render.path(), "finder"); },
            [](const auto&) {}},
        request);
  }
  auto failed = [&](std::string_view title) { alert_failure(title, render.error()); };
  // This visit takes the request as non-const, so that the chords' MIDI bytes can be moved on to
  // the dialog instead of copied.
  std::visit(
      Overloaded{
          [&](handout::Copy&) {
            render.ok() ? deliver_copy(app, render.path()) : failed(kCopyFailed);
          },
          [&](handout::Save&) {
            if (!render.ok()) return failed(kSaveFailed);
            ask_where_to_save(app, render.path(), render.path().filename().string(), clip.id,
                              std::nullopt);
          },
          [&](handout::SaveWithChords& with) {
            if (!render.ok()) return failed(kSaveWithChordsFailed);
            std::string name = render.path().filename().string();
            if (name.empty()) name = export_file_stem(clip);
            ask_where_to_save(app, render.path(), std::move(name), clip.id, std::move(with.midi));
          },
          [&](handout::Share& share) {
            if (!render.ok()) return failed(kShareFailed);
            log_line(fmt::format("[share] service {}: no Share on this system yet", share.service));
          },
          [&](handout::ShowInExplorer&) {
            render.ok() ? show_in_file_manager(app, render.path()) : failed(kRevealFailed);
          },
          [&](handout::Drag& drag) {
            if (!render.ok()) {
              // A failed drag is only logged; the other kinds of request raise an alert.
              log_line(fmt::format("[export] couldn't drag: {}", render.error()));
              return;
            }
            arm_drag(app, drag.clip_index);
          },
      },
      request);
  request_redraw(app);
}

void copy_text(AppState& app, std::string_view text) {
  if (!app.ports.shell || !app.ports.shell->copy_text_to_clipboard(text)) {
    log_line("[clipboard] the text couldn't be put on the clipboard");
  }
}

void remember_save_folder(AppState& app, const fs::path& chosen) {
  // “/music/take.wav” stores “/music”; a bare “take.wav” has no parent and clears the stored
  // folder.
  if (chosen.has_parent_path()) {
    app.settings.save_folder = chosen.parent_path().string();
  } else {
    app.settings.save_folder.reset();
  }
  // Failing to store the folder is only logged. The toast still says “Saved”, as it speaks of the
  // clip, which callers have written by now.
  if (auto saved = save_settings(app.settings, app.data_dir); !saved) {
    log_line(fmt::format("[settings] couldn't save settings.json: {}", saved.error().text));
  }
  show_toast(app, app.export_flash, "Saved", 1.6);
}

}  // namespace zib
