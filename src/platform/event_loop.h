// The window and event-loop layer as the application core sees it: one loop on
// the main thread, proxies that any thread uses to post a `UserEvent` (posting
// wakes the loop; events arrive in posting order), a pre-wait hook that says how
// long the loop may sleep, an exit request, and the windows the loop owns.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/window.h"

namespace zib::platform {

using Instant = std::chrono::steady_clock::time_point;

// What other threads post; the application derives its event type from it.
struct UserEvent {
  virtual ~UserEvent() = default;
};

// The queue behind every proxy: thread-safe, FIFO, closed when the loop ends.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Appends and wakes the loop; hands the event back when the queue is closed.
  std::unique_ptr<UserEvent> push(std::unique_ptr<UserEvent> event);
  // The oldest event, or null when there is none.
  std::unique_ptr<UserEvent> pop();
  bool empty() const;
  void close();

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<UserEvent>> events_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// A cheap copyable sender of events to the loop.
class EventProxy {
 public:
  EventProxy() = default;
  explicit EventProxy(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  // Null on success; the event itself when the loop is gone (or there is none).
  std::unique_ptr<UserEvent> post(std::unique_ptr<UserEvent> event) const {
    if (!queue_) return event;
    return queue_->push(std::move(event));
  }
  bool valid() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<EventQueue> queue_;
};

class EventLoop;

struct Monitor {
  PixelRect rect;
  double scale = 1.0;
};

// What the loop calls, always on the main thread.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // Once, when the loop starts running.
  virtual void resumed(EventLoop& loop) = 0;
  virtual void window_event(EventLoop& loop, const WindowEvent& event) = 0;
  virtual void user_event(EventLoop& loop, std::unique_ptr<UserEvent> event) = 0;
  // The loop has nothing left to do: returns when it shall wake up again (none:
  // only for the next event).
  virtual std::optional<Instant> about_to_wait(EventLoop& loop) = 0;
  // The session is ending (SIGTERM or SIGHUP).
  virtual void session_ending(EventLoop& loop) = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual EventProxy proxy() = 0;
  // Runs until `exit` is called; the proxies' queue is closed afterwards.
  virtual Result<void> run(LoopHandler& handler) = 0;
  virtual void exit() = 0;
  virtual Result<std::unique_ptr<Window>> create_window(const WindowAttributes& attributes) = 0;
  // The refresh rate of the primary monitor in Hz, 0 when unknown.
  virtual double refresh_rate_hz() = 0;
  // Device pixels per logical pixel for new windows.
  virtual double scale_factor() = 0;
  // The monitors in the system's order: their full rectangles in device pixels
  // of the desktop, and each one's device pixels per logical pixel.
  virtual std::vector<Monitor> monitors() = 0;
  // The primary monitor's area without panels and docks; none when unknown.
  virtual std::optional<PixelRect> work_area() = 0;
};

// The GTK loop on this (the main) thread; fails when no display can be opened.
Result<std::unique_ptr<EventLoop>> create_event_loop();

}  // namespace zib::platform
