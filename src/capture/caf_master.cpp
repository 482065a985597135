// The take writer's master file through the library's CAF writer, with the
// cut-back to whole frames after a failed write.
#include <array>
#include <system_error>

#include "caf/caf.h"
#include "capture/take_writer.h"

namespace zib {
namespace {

class CafMasterSink final : public MasterSink {
 public:
  CafMasterSink(CafWriter writer, std::filesystem::path path)
      : writer_(std::move(writer)), path_(std::move(path)) {}

  Result<void> write_frames(std::span<const float> interleaved) override {
    return write_caf_frames(writer_, interleaved);
  }
  std::uint64_t frames() const override { return writer_.frames; }
  Result<std::uint64_t> finish() override { return finish_caf_writer(std::move(writer_)); }

  Result<std::uint64_t> cut_back(std::uint64_t accepted) override {
    writer_.buffer.clear();  // what did not reach the disk stays off it
    auto length = writer_.file.size();
    if (!length) return fail(length.error());
    const std::uint64_t data_start = writer_.size_field_offset + 12;
    if (*length < data_start) {
      // Not even the header made it: a file that is no CAF would be left behind.
      (void)writer_.file.close();
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      return 0;
    }
    const std::uint64_t kept = std::min((*length - data_start) / 8, accepted);
    if (auto t = writer_.file.truncate(data_start + kept * 8); !t) return fail(t.error());
    const std::uint64_t size = kept * 8 + 4;
    std::array<std::byte, 8> be;
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::byte>(size >> (56 - 8 * i));
    if (auto w = writer_.file.write_at(writer_.size_field_offset, be); !w) return fail(w.error());
    if (auto s = writer_.file.sync(); !s) return fail(s.error());
    return kept;
  }

 private:
  CafWriter writer_;
  std::filesystem::path path_;
};

}  // namespace

MasterSinkFactory caf_master_sink() {
  return [](const std::filesystem::path& path, double rate) -> Result<std::unique_ptr<MasterSink>> {
    auto writer = create_caf_writer(path, rate);
    if (!writer) return fail(writer.error());
    return std::make_unique<CafMasterSink>(std::move(*writer), path);
  };
}

}  // namespace zib
