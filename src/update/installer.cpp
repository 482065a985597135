/*
 * Downloads an installer into memory, verifies it, writes it to a private folder and starts it,
 * sending a status at each stage. download_and_run_installer runs the whole path, and its order
 * matters: length and signature are checked on the bytes in memory before a file name is formed or
 * a folder made. The cancel flag, set from elsewhere, is read between the stages and ends the work
 * without a failure status.
 */
#include "update/installer.h"

#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/child_process.h"
#include "platform/private_files.h"

namespace zib {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A Content-Length as a total: visible ASCII or tabs only, a decimal other than 0.
std::optional<std::uint64_t> content_total(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    // Bytes above 0x7f are refused whether char is signed (then negative) or unsigned.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  auto n = parse_decimal_u64(*header);
  // A total of 0 would make the progress fraction divide by zero, so it counts as unknown.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Starts the written file; a thread of ours that forked while the file was
// still open for writing can briefly make it "busy".
Result<int> start_installer(const std::filesystem::path& path) {
  Result<int> started = fail(Error::other("not started"));
  // At most 20 tries with 25 ms after each, about half a second in all. Any error other than
  // ETXTBSY ends the loop at once, and the last result is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    started = platform::start_detached_process(path, {"/S", "/relaunch"});
    if (started || started.error().code != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return started;
}

}  // namespace

InstallerJob installer_job(const AppcastItem& item) {
  // Filled by position: the first three fields are all strings, so a changed order in InstallerJob
  // would mix them up without a compile error.
  return InstallerJob{item.version, item.url, item.ed_signature, item.length};
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits, and a byte is taken from the top once 8 are there. For "TWE=", T
    // and W give 12 bits: 77 comes out and 4 bits stay. E makes 10: 97 comes out, and the last 2
    // bits are dropped at the "=". Older bits shifted out of the top are no longer needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return out;
}

bool installer_signature_valid(std::span<const std::uint8_t> message,
                               std::string_view signature_base64,
                               std::string_view public_key_base64) {
  static std::once_flag once;
  static bool ready = false;
  // Runs once even when several threads verify at the same time. sodium_init returns 1 when the
  // library was already set up, so only a negative result is a failure, and every later call then
  // returns false too.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  if (!ready) return false;
  auto signature = decode_base64(signature_base64);
  auto key = decode_base64(public_key_base64);
  if (!signature || !key) return false;
  // libsodium reads a fixed 64 bytes of signature and 32 of key from the bare pointers, so shorter
  // vectors would be read past their end.
  if (signature->size() != crypto_sign_BYTES || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                     key->data()) == 0;
}

// The version comes from the feed and becomes part of a path, so separators are refused: "../x"
// gives none and cannot lead out of the folder.
std::optional<std::string> installer_file_name(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return std::nullopt;
  for (char c : version) {
    // The cast keeps UTF-8 bytes above 0x7f from looking negative, so they are allowed in the
    // name.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return std::nullopt;
  }
  return fmt::format("ZIB Audio Recorder {} Setup.exe", version);
}

void download_and_run_installer(platform::HttpsClient& client, const InstallerJob& job,
                                const InstallerPlace& place, UpdateStatusSink& sink,
                                const std::atomic<bool>& cancel) {
  auto install_failed = [&] { sink.send({UpdateCode::install_failed, 0, {}, {}}); };
  auto download_failed = [&](std::string_view why) {
    log_line(fmt::format("[update] the download: {}", why));
    install_failed();
  };
  sink.send({UpdateCode::downloading, -1, {}, {}});
  if (!job.url.starts_with("https://")) return download_failed("only https");

  // Progress as after reads of up to 64 KiB: one status per 64 KiB received.
  constexpr std::uint64_t read_bytes = 64 * 1024;
  std::uint64_t reported = 0;
  std::optional<std::uint64_t> total;
  auto report = [&](std::uint64_t received) {
    // -1 stands for an unknown total. With 262144 bytes expected, 65536 received give 0.25; the
    // cap holds the fraction at 1 when more arrives than was announced.
    double fraction = total ? std::min(1.0, double(received) / double(*total)) : -1.0;
    sink.send({UpdateCode::downloading, fraction, {}, {}});
    reported = received;
  };
  platform::HttpsRequest request = update_request(job.url, place.limits);
  // One byte beyond the feed's length still arrives, so that the length check
  // below names both counts; anything longer ends the download.
  request.max_body_bytes = job.length != 0 ? job.length + 1 : place.max_unsized_bytes;
  // Captures locals by reference, so it may be called only while this function runs.
  request.on_body_progress = [&](std::uint64_t received,
                                 std::optional<std::string_view> content_length) {
    if (cancel.load()) return false;
    if (!total) {
      // The server's Content-Length comes first and the feed's length second; while neither is
      // known, the next call tries again.
      total = content_total(content_length);
      if (!total && job.length != 0) total = job.length;
    }
    // Compares counts of whole 64 KiB blocks: going from 65000 to 70000 bytes crosses into block 1
    // and reports, while from 70000 to 120000 nothing is sent.
    if (received / read_bytes != reported / read_bytes) report(received);
    return true;
  };
  auto response = client.send(request);
  // Comes before the response is examined, so a download that was cancelled is not reported as
  // failed.
  if (cancel.load()) return;
  if (!response) return download_failed(response.error().text);
  if (response->status < 200 || response->status > 299) {
    return download_failed(fmt::format("HTTP status {}", response->status));
  }
  const std::string& body = response->body;
  // Reports the rest after the last full block, so progress ends at the real size.
  if (body.size() != reported) report(body.size());

  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()),
                                      body.size());
  // A length of 0 means the feed gave none, and the signature alone decides.
  bool length_ok = job.length == 0 || body.size() == job.length;
  if (!length_ok || !installer_signature_valid(bytes, job.ed_signature, place.public_key_base64)) {
    log_line(fmt::format("[update] the download isn't the signed installer ({} bytes, {} expected)",
                         body.size(), job.length));
    return install_failed();
  }

  sink.send({UpdateCode::installing, -1, {}, {}});
  auto name = installer_file_name(job.version);
  // A version unfit for a file name is a failure, while a cancel returns without a status.
  if (!name || cancel.load()) {
    if (!cancel.load()) install_failed();
    return;
  }
  if (auto folder = platform::make_private_folder(place.folder); !folder) {
    log_line(fmt::format("[update] the installer: {}", folder.error().text));
    return install_failed();
  }
  std::filesystem::path path = place.folder / *name;
  if (!platform::write_private_executable(path, bytes)) return install_failed();
  // The last look at the flag: the file is already written but not started, and nothing after this
  // stops the start.
  if (cancel.load()) return;
  // Sent before the start, so a start that fails is followed by install_failed, and the receiver
  // must accept that order.
  sink.send({UpdateCode::installer_started, 0, {}, {}});
  if (auto started = start_installer(path); !started) {
    log_line(fmt::format("[update] the installer: {}", started.error().text));
    install_failed();
  }
}

}  // namespace zib
