// The accessibility bridge of a GTK window: its drawing area reports the
// program's tree as ATK objects, which GTK's AT-SPI bridge exports.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/accessibility.h"

namespace zib::platform::gtk {

// A drawing area whose accessible shows the nodes of its window's adapter.
GtkWidget* new_accessible_canvas();

// The adapter of a canvas made by `new_accessible_canvas`; the canvas may go
// first (the adapter then does nothing).
std::unique_ptr<A11yAdapter> attach_canvas_accessibility(GtkWidget* canvas, A11ySink sink);

}  // namespace zib::platform::gtk
