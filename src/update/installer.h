// The installer of a found update: downloaded over HTTPS into memory with
// progress, checked against the feed's length and its Ed25519 signature with
// the maker's key, and only then written into a folder only we may enter and
// started with "/S" "/relaunch". Nothing that failed a check touches the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/https.h"
#include "update/check.h"
#include "update/status.h"

namespace zib {

// The maker's Ed25519 public key (32 bytes, standard Base64) that every
// installer must be signed with.
inline constexpr std::string_view installer_public_key =
    "T9K26l9XkvxOLDeHcK3u9JB6ohX+weLZB2BbOEusNmg=";

// What the installer thread works from: the found item's fields.
struct InstallerJob {
  std::string version, url, ed_signature;
  std::uint64_t length = 0;  // 0: not checked, the signature alone decides
};

InstallerJob installer_job(const AppcastItem& item);

// Where and how the installer is fetched, checked and started.
struct InstallerPlace {
  std::filesystem::path folder;   // made private (0700, ours) before use
  std::string public_key_base64;  // the app passes `installer_public_key`
  UpdateFetchLimits limits;
  std::uint64_t max_unsized_bytes = 1ull << 30;  // when the feed gives no length
};

// Base64 (standard alphabet) to bytes: white space at the ends trimmed, the
// first "=" ends the text, any other character outside the alphabet gives none.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Whether `signature_base64` is the Ed25519 signature of `message` by the key.
bool installer_signature_valid(std::span<const std::uint8_t> message,
                               std::string_view signature_base64,
                               std::string_view public_key_base64);

// "ZIB Audio Recorder {version} Setup.exe"; none when the version is not a
// plain file-name component.
std::optional<std::string> installer_file_name(std::string_view version);

// The thread body. Sends 7 (downloading) with progress, then 8 and 9 and starts
// the installer, or 6 on any failure; logs what failed. `cancel` (the window
// was closed) ends it quietly before anything is written or run.
void download_and_run_installer(platform::HttpsClient& client, const InstallerJob& job,
                                const InstallerPlace& place, UpdateStatusSink& sink,
                                const std::atomic<bool>& cancel);

}  // namespace zib
