// The layout check of the record shortcut on compiled XKB keymaps.
#include <gtest/gtest.h>

#include "platform/hotkey.h"
#include "platform/window.h"

namespace zib {
namespace {

platform::XkbNames layout_named(const char* layout) {
  platform::XkbNames names;
  names.layout = layout;
  return names;
}

TEST(KeyboardLayout, CtrlAltOnRTypesNothingOnCommonLayouts) {
  const std::uint32_t ctrl_alt = platform::kModCtrl | platform::kModAlt;
  // On X11 AltGr is a level of its own, not Ctrl+Alt: even German types nothing.
  for (const char* layout : {"us", "de", "fr"}) {
    EXPECT_FALSE(platform::xkb_layout_types_with_r(layout_named(layout), ctrl_alt)) << layout;
    EXPECT_FALSE(
        platform::xkb_layout_types_with_r(layout_named(layout), ctrl_alt | platform::kModShift))
        << layout;
  }
  // The R key alone types its letter.
  EXPECT_TRUE(platform::xkb_layout_types_with_r(layout_named("us"), 0));
  EXPECT_TRUE(platform::xkb_layout_types_with_r(layout_named("us"), platform::kModShift));
  // Alt alone leaves the letter as it is, Ctrl turns it into a control character.
  EXPECT_FALSE(platform::xkb_layout_types_with_r(layout_named("us"), platform::kModCtrl));
}

}  // namespace
}  // namespace zib
