/*
 * Keeps two process-wide event-loop proxies, one for general posts and one for the capture-stopped
 * notice, each behind its own mutex so that threads can set and post concurrently. Posts made
 * before a slot is set are dropped, not queued.
 */
#include "state/app_event.h"

#include <mutex>

namespace zib {

namespace {

struct ProxySlot {
  std::mutex mutex;
  std::optional<platform::EventProxy> proxy;
};

ProxySlot& shared_slot() {
  static auto* slot = new ProxySlot;  // never destroyed: threads may post at exit
  return *slot;
}

ProxySlot& capture_slot() {
  static auto* slot = new ProxySlot;
  return *slot;
}

void set_once(ProxySlot& slot, platform::EventProxy proxy) {
  std::lock_guard lock(slot.mutex);
  if (!slot.proxy) slot.proxy = std::move(proxy);
}

bool post_through(ProxySlot& slot, AppEvent::Payload payload) {
  std::lock_guard lock(slot.mutex);
  if (!slot.proxy) return false;
  return post_app_event(*slot.proxy, std::move(payload));
}

}  // namespace

void set_shared_event_proxy(platform::EventProxy proxy) {
  set_once(shared_slot(), std::move(proxy));
}

bool post_shared(AppEvent::Payload payload) {
  return post_through(shared_slot(), std::move(payload));
}

void install_capture_stopped_hook(platform::EventProxy proxy) {
  set_once(capture_slot(), std::move(proxy));
}

// The result is discarded: with no proxy installed or the loop gone, the reason is lost and the
// caller is not told.
void post_capture_stopped(std::string reason) {
  (void)post_through(capture_slot(), app_event::CaptureStopped{std::move(reason)});
}

}  // namespace zib
