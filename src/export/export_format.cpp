/*
 * Maps export formats to and from their settings text and to a file extension, with WAV as the
 * fallback throughout.
 */
#include "export/export_format.h"

namespace zib {

// The match is exact and case-sensitive, so "MP3" selects WAV.
ExportFormat export_format_from_text(std::string_view text) {
  if (text == "mp3") return ExportFormat::Mp3;
  if (text == "aiff") return ExportFormat::Aiff;
  if (text == "m4a") return ExportFormat::M4a;
  return ExportFormat::Wav;
}

std::string_view export_format_text(ExportFormat format) {
  switch (format) {
    case ExportFormat::Mp3:
      return "mp3";
    case ExportFormat::Aiff:
      return "aiff";
    case ExportFormat::M4a:
      return "m4a";
    case ExportFormat::Wav:
      break;
  }
  return "wav";
}

// AIFF differs from its settings text here: "aif" passed to export_format_from_text would select
// WAV.
std::string_view export_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Mp3:
      return "mp3";
    case ExportFormat::Aiff:
      return "aif";
    case ExportFormat::M4a:
      return "m4a";
    case ExportFormat::Wav:
      break;
  }
  return "wav";
}

}  // namespace zib
