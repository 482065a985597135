// An in-memory master file for take writer tests; its "disk" can run out of room.
#pragma once

#include <cerrno>
#include <memory>

#include "capture/take_writer.h"

namespace zib::testing {

struct FakeMasterFile {
  std::vector<float> frames;          // every frame accepted
  std::optional<std::uint64_t> room;  // frames the disk can hold
  std::uint64_t on_disk = 0;
  bool finished = false;
};

class FakeMasterSink final : public MasterSink {
 public:
  explicit FakeMasterSink(std::shared_ptr<FakeMasterFile> f) : f_(std::move(f)) {}
  Result<void> write_frames(std::span<const float> s) override {
    const std::uint64_t n = s.size() / 2;
    if (f_->room && frames() + n > *f_->room) {
      f_->on_disk = *f_->room;  // the part that fitted before the disk filled
      return fail(Error::from_errno(ENOSPC));
    }
    f_->frames.insert(f_->frames.end(), s.begin(), s.end());
    f_->on_disk = frames();
    return {};
  }
  std::uint64_t frames() const override { return f_->frames.size() / 2; }
  Result<std::uint64_t> finish() override {
    f_->finished = true;
    return frames();
  }
  Result<std::uint64_t> cut_back(std::uint64_t accepted) override {
    std::uint64_t kept = std::min(f_->on_disk, accepted);
    f_->frames.resize(kept * 2);
    return kept;
  }

 private:
  std::shared_ptr<FakeMasterFile> f_;
};

inline MasterSinkFactory fake_master(std::shared_ptr<FakeMasterFile> f) {
  return [f](const std::filesystem::path&, double) -> Result<std::unique_ptr<MasterSink>> {
    return std::make_unique<FakeMasterSink>(f);
  };
}

}  // namespace zib::testing
