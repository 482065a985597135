/*
 * Serves the instance listener on a detached thread and turns the bytes of each message into an
 * event for the UI loop. The bytes must become valid UTF-8 before they are trimmed, because
 * decode_at reads continuation bytes without any bounds check. The thread touches no app state;
 * results leave it through post_app_event.
 */
#include "app/instance_server.h"

#include <cstdint>
#include <memory>

#include "log/log.h"
#include "state/app_event.h"
#include "state/ports.h"

namespace zib {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` of valid UTF-8, and its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Goes through unsigned char, so bytes from 0x80 up don't turn negative.
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    // For example E2 80 83 gives 0x2000 | 0 | 3 = 0x2003, which is_white_space accepts.
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  // Stopping at `start` makes a text of nothing but white space come out empty.
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, k, len))) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string instance_message_text(std::string_view bytes) {
  std::string decoded = replace_invalid_utf8(bytes);
  // Copied into a string because the trimmed view points into the local `decoded`.
  return std::string(trim_unicode_space(decoded));
}

void start_instance_server(platform::InstanceListener listener, platform::EventProxy proxy) {
  // The closure shares ownership, so the listener lives as long as the thread's function.
  auto shared = std::make_shared<platform::InstanceListener>(std::move(listener));
  spawn_detached("single-instance", [shared, proxy = std::move(proxy)] {
    shared->serve([&](std::string bytes) {
      std::string text = instance_message_text(bytes);
      if (!text.empty()) (void)post_app_event(proxy, app_event::InstanceMessage{std::move(text)});
    });
  });
}

}  // namespace zib
