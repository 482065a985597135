/*
 * Passes events from posting threads to the loop in order under one mutex, until close() drops the
 * rest and push() hands new ones back.
 */
#include "platform/event_loop.h"

namespace zib::platform {

std::unique_ptr<UserEvent> EventQueue::push(std::unique_ptr<UserEvent> event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return event;
    events_.push_back(std::move(event));
  }
  if (wake_) wake_();
  return nullptr;
}

std::unique_ptr<UserEvent> EventQueue::pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return nullptr;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

void EventQueue::close() {
  // Declared before the lock, so the leftover events are destroyed only after the mutex is
  // released.
  std::deque<std::unique_ptr<UserEvent>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(events_);
}

}  // namespace zib::platform
