// The kinds of file a clip can be exported to, the settings texts that choose
// them, and the outcome of one render.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace zib {

enum class ExportFormat { Wav = 0, Mp3 = 1, Aiff = 2, M4a = 3 };

// The setting `exportFormat`; any text but "mp3", "aiff" or "m4a" is WAV.
ExportFormat export_format_from_text(std::string_view text);
std::string_view export_format_text(ExportFormat format);
std::string_view export_extension(ExportFormat format);
// The setting `exportQuality`: only the exact text "studio" selects studio quality.
inline bool is_studio_quality(std::string_view text) {
  return text == "studio";
}

// A finished file's full path, or the text of why there is none ("stopped" after a cancel).
struct ExportResult {
  std::variant<std::filesystem::path, std::string> value;

  bool ok() const { return value.index() == 0; }
  const std::filesystem::path& path() const { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};

}  // namespace zib
