// What the update check and the installer tell the UI thread: a status code
// with a number and up to two texts, sent through an `UpdateStatusSink` that
// the application makes from its event-loop proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zib {

enum class UpdateCode : std::uint32_t {
  checking = 1,           // an interactive check began
  available = 2,          // text1 the version, text2 the release date (or none)
  release_notes = 3,      // text1 the description or the notes page's HTML
  up_to_date = 4,         // an interactive check found nothing newer
  check_failed = 5,       // an interactive check could not read the feed
  install_failed = 6,     // the installer was not downloaded, verified or started
  downloading = 7,        // number: the fraction received, -1 while the size is unknown
  installing = 8,         // verified, being written; number -1
  installer_started = 9,  // the installer is about to run
};

struct UpdateStatus {
  UpdateCode code = UpdateCode::checking;
  double number = 0;
  std::optional<std::string> text1, text2;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Hands statuses to the UI thread in the order sent; safe from any thread. A
// status that cannot be delivered (the loop has ended) is dropped.
class UpdateStatusSink {
 public:
  virtual ~UpdateStatusSink() = default;
  virtual void send(UpdateStatus status) = 0;
};

}  // namespace zib
