// The take writer's master file through the library's CAF writer.
#include "caf/caf.h"
#include "capture/take_writer.h"

namespace zib {
namespace {

// The calls pass straight through to the CAF functions. The path is kept beside the writer because
// cutting the file back needs both.
class CafMasterSink final : public MasterSink {
 public:
  CafMasterSink(CafWriter writer, std::filesystem::path path)
      : writer_(std::move(writer)), path_(std::move(path)) {}

  Result<void> write_frames(std::span<const float> interleaved) override {
    return write_caf_frames(writer_, interleaved);
  }
  std::uint64_t frames() const override { return writer_.frames; }
  // The writer is handed over by move, so `writer_` may be moved-from afterwards.
  Result<std::uint64_t> finish() override { return finish_caf_writer(std::move(writer_)); }

  Result<std::uint64_t> cut_back(std::uint64_t accepted) override {
    return cut_back_caf_writer(writer_, path_, accepted);
  }

 private:
  CafWriter writer_;
  std::filesystem::path path_;
};

}  // namespace

MasterSinkFactory caf_master_sink() {
  return [](const std::filesystem::path& path, double rate) -> Result<std::unique_ptr<MasterSink>> {
    // The file is created before the sink exists, so a failure returns the error and no sink.
    auto writer = create_caf_writer(path, rate);
    if (!writer) return fail(writer.error());
    return std::make_unique<CafMasterSink>(std::move(*writer), path);
  };
}

}  // namespace zib
