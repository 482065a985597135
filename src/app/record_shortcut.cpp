/*
 * Translates the stored key code and modifier bits into the platform's numbering and asks the hot
 * key port to hold the result. At start, register_record_shortcut first moves the stored shortcut
 * off a combination that the layout types with, then requests the grab and records a refusal in
 * the settings and on the surfaces. Requests in this file all pass through request_record_hotkey,
 * so the translation and its failures are handled in one place.
 */
#include "app/record_shortcut.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/record.h"
#include "log/log.h"
#include "platform/window.h"

namespace zib {

namespace {

// Key code (the settings' numbering) and the keysym of the key it names.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 66> kKeysyms{{
    {0, 'a'},      {1, 's'},      {2, 'd'},      {3, 'f'},      {4, 'h'},      {5, 'g'},
    {6, 'z'},      {7, 'x'},      {8, 'c'},      {9, 'v'},      {11, 'b'},     {12, 'q'},
    {13, 'w'},     {14, 'e'},     {15, 'r'},     {16, 'y'},     {17, 't'},     {18, '1'},
    {19, '2'},     {20, '3'},     {21, '4'},     {22, '6'},     {23, '5'},     {24, '='},
    {25, '9'},     {26, '7'},     {27, '-'},     {28, '8'},     {29, '0'},     {30, ']'},
    {31, 'o'},     {32, 'u'},     {33, '['},     {34, 'i'},     {35, 'p'},     {37, 'l'},
    {38, 'j'},     {39, '\''},    {40, 'k'},     {41, ';'},     {42, '\\'},    {43, ','},
    {44, '/'},     {45, 'n'},     {46, 'm'},     {47, '.'},     {48, 0xff09},  {49, ' '},
    {50, '`'},     {53, 0xff1b},  {96, 0xffc2},  {97, 0xffc3},  {98, 0xffc4},  {99, 0xffc0},
    {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8}, {109, 0xffc7}, {111, 0xffc9}, {118, 0xffc1},
    {120, 0xffbf}, {122, 0xffbe}, {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
}};

constexpr std::uint32_t kKeycodeR = 15;
constexpr std::uint32_t kCtrlAlt = kRecordModCtrl | kRecordModAlt;
constexpr std::uint32_t kCtrlAltShift = kCtrlAlt | kRecordModShift;

}  // namespace

// A linear scan, as the codes have gaps: 10 and 36, for instance, give none. Code 0 is a real key
// here ('a'), not a marker for "unset".
std::optional<std::uint32_t> record_key_keysym(std::uint32_t keycode) {
  for (const auto& [code, keysym] : kKeysyms)
    if (code == keycode) return keysym;
  return std::nullopt;
}

std::uint32_t record_key_modifiers(std::uint32_t mods) {
  std::uint32_t bits = 0;
  if (mods & kRecordModShift) bits |= platform::kModShift;
  if (mods & kRecordModAlt) bits |= platform::kModAlt;
  if (mods & kRecordModCtrl) bits |= platform::kModCtrl;
  if (mods & kRecordModWin) bits |= platform::kModSuper;
  return bits;
}

// With 0x1a00 and "R" this gives "Ctrl+Alt+Shift+R". The key text is appended as given.
std::string shortcut_text(std::uint32_t mods, std::string_view key) {
  std::string text;
  if (mods & kRecordModCtrl) text += "Ctrl+";
  if (mods & kRecordModAlt) text += "Alt+";
  if (mods & kRecordModShift) text += "Shift+";
  if (mods & kRecordModWin) text += "Win+";
  text += key;
  return text;
}

platform::GrabAnswer request_record_hotkey(AppState& app, std::uint32_t keycode,
                                           std::uint32_t mods) {
  if (!app.ports.hotkey) return platform::GrabAnswer::failed;
  std::optional<platform::KeyCombo> combo;
  // Both values must be zero to mean "no shortcut", because key code 0 alone is 'a': (0, 0x1000)
  // is still Ctrl+A. With (0, 0) the combo stays empty and replace is called without a key.
  if (keycode != 0 || mods != 0) {
    std::optional<std::uint32_t> keysym = record_key_keysym(keycode);
    if (!keysym) return platform::GrabAnswer::failed;
    combo = platform::KeyCombo{*keysym, record_key_modifiers(mods)};
  }
  return app.ports.hotkey->replace(combo, kHotKeyAnswerLimit);
}

bool send_hotkey_request(AppState& app, std::uint32_t keycode, std::uint32_t mods) {
  return request_record_hotkey(app, keycode, mods) == platform::GrabAnswer::grabbed;
}

void register_record_shortcut(AppState& app) {
  if (!app.ports.hotkey) return;
  // In the test below, OR-ing Shift into the stored bits lets one comparison accept both Ctrl+Alt
  // (0x1800) and Ctrl+Alt+Shift (0x1a00), since both become 0x1a00. Other shortcuts skip the
  // layout check.
  Settings& s = app.settings;
  // 6. Ctrl+Alt is AltGr on some layouts, where the shortcut would eat a
  //    character the user types.
  if (s.record_keycode == kKeycodeR && (s.record_mods | kRecordModShift) == kCtrlAltShift &&
      app.ports.hotkey->layout_types_with_r(record_key_modifiers(s.record_mods))) {
    const std::string old_text = shortcut_text(s.record_mods, "R");
    std::optional<std::uint32_t> free;
    // Ctrl+Alt is tried first, so a stored Ctrl+Alt+Shift+R that types a character can also move
    // to Ctrl+Alt+R when that one is free.
    for (std::uint32_t mods : {kCtrlAlt, kCtrlAltShift}) {
      if (!app.ports.hotkey->layout_types_with_r(record_key_modifiers(mods))) {
        free = mods;
        break;
      }
    }
    if (free) {
      log_line(
          fmt::format("[shortcut] this keyboard types a character with {}: the Record "
                      "shortcut is {}",
                      old_text, shortcut_text(*free, "R")));
      s.record_mods = *free;
      s.record_shortcut = shortcut_text(*free, "R");
    } else {
      log_line(
          "[shortcut] this keyboard types characters with Ctrl+Alt+R and Ctrl+Alt+Shift+R: "
          "no Record shortcut until one is picked");
      // Zero in both fields is the form that request_record_hotkey turns into an empty combo, so
      // the request below asks for no key.
      s.record_keycode = 0;
      s.record_mods = 0;
      s.record_shortcut.reset();
    }
    (void)save_settings(s, app.data_dir);
  }
  // 7.
  const platform::GrabAnswer answer = request_record_hotkey(app, s.record_keycode, s.record_mods);
  if (answer == platform::GrabAnswer::grabbed) return;
  log_line("[shortcut] the Record shortcut couldn't be registered");
  // The shortcut's text may be gone already, when no combination was free above, so it is tested
  // before it is read. It must also be used before the reset at the end.
  if (answer == platform::GrabAnswer::in_use && s.record_shortcut) {
    // Said where the shortcut is set, so the user sees why it does nothing.
    log_line(fmt::format("[shortcut] {} is held by another program", *s.record_shortcut));
    app.surfaces.shortcut_message = fmt::format("{} is in use by another app.", *s.record_shortcut);
  }
  // Shown as no shortcut for this run only; the settings keep the choice.
  s.record_shortcut.reset();
}

void on_record_shortcut(AppState& app, platform::EventLoop& loop) {
  // Stored before toggle_record is called, so the label is in place whatever that call does.
  app.record.next_take_how = "shortcut";
  toggle_record(app, loop);
}

}  // namespace zib
