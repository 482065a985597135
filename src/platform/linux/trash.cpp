/*
 * Moves files to the desktop's trash through GIO and turns its GError into the program's own
 * Error.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace zib::platform {

namespace {

class GioTrash final : public Trash {
 public:
  Result<void> send_to_trash(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return {};
    // The message belongs to the GError, so it is copied into the new Error before the GError is
    // freed.
    Error e =
        Error::other(path.string() + ": " + (error ? error->message : "could not be trashed"));
    if (error) g_error_free(error);
    return fail(std::move(e));
  }
};

}  // namespace

Trash& desktop_trash() {
  static GioTrash* trash = new GioTrash;  // never destroyed: usable until the process ends
  return *trash;
}

}  // namespace zib::platform
