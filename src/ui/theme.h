// The main window's layout metrics, in logical pixels (device pixels divided by the
// window's scale factor). Painters, scrolling and window sizing read them here so
// that one number never has two homes.
#pragma once

namespace zib::theme {

// The main window opens at this size and never gets smaller than the minimum; the
// default height is also the one the panes' heights are measured from.
inline constexpr double kMainWindowWidthPx = 1200;
inline constexpr double kMainWindowHeightPx = 760;
inline constexpr double kMainWindowMinWidthPx = 720;
inline constexpr double kMainWindowMinHeightPx = 640;

// The first-run screen has one fixed size.
inline constexpr double kFirstRunWidthPx = 496;
inline constexpr double kFirstRunHeightPx = 644;

// The top bar across the window's top.
inline constexpr double kTopBarHeightPx = 72;

// The clip list: one row per clip; one step of a line-based wheel scrolls one row.
inline constexpr double kListRowHeightPx = 48;
// The rows show between the top bar and search field above and the pane's bottom
// margins below: from this y down to the window's height minus the inset.
inline constexpr double kListViewportTopPx = 160;
inline constexpr double kListViewportBottomInsetPx = 32;

}  // namespace zib::theme
