// The program's one HTTPS client: a request (method, address, headers, body,
// one time-out for the whole exchange) in, the status and a size-bounded body
// out. Certificates are always checked against the system's CA store; only
// https addresses are fetched and only https redirects followed. Failures say
// whether the network was plainly unreachable, so callers can tell "offline"
// from a server or transport fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zib::platform {

struct HttpsHeader {
  std::string name, value;
};

struct HttpsRequest {
  enum class Method { get, post };
  Method method = Method::get;
  std::string url;  // https only
  std::vector<HttpsHeader> headers;
  std::string body;  // sent with a POST
  std::chrono::milliseconds timeout{600'000};
  int max_redirects = 0;                         // each one https again
  std::size_t max_body_bytes = 4 * 1024 * 1024;  // a longer response body fails the request
  bool keep_body = true;                         // false: the response body is read and dropped
  bool fail_on_http_error = false;               // a status of 400 or above fails the request
  // Called after each piece of the final response's body with the bytes
  // received so far and the raw Content-Length value of that response (none
  // when it sent none); returning false ends the transfer as `cancelled`.
  std::function<bool(std::uint64_t received_bytes, std::optional<std::string_view> content_length)>
      on_body_progress;
};

struct HttpsResponse {
  int status = 0;
  std::string body;  // empty unless `keep_body`
};

enum class HttpsErrorKind {
  unreachable,  // name not resolved, no connection, or the connection broke
  timed_out,
  tls,          // handshake or certificate check failed
  too_large,    // the response body passed `max_body_bytes`
  cancelled,    // `on_body_progress` asked to stop
  http_status,  // `fail_on_http_error` and the server answered 400 or above
  other,        // bad address, protocol error, too many redirects and the rest
};

struct HttpsError {
  HttpsErrorKind kind = HttpsErrorKind::other;
  std::string text;
};

using HttpsResult = std::expected<HttpsResponse, HttpsError>;

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Blocks the calling thread until the exchange ends; safe from any thread.
  virtual HttpsResult send(const HttpsRequest& request) = 0;
};

struct HttpsClientOptions {
  // A PEM file of further CAs trusted beside the system's (a test server's).
  std::optional<std::filesystem::path> extra_ca_file;
};

// The options a started program uses: ZIB_EXTRA_CA_FILE names the extra CA file.
HttpsClientOptions https_options_from_environment();

std::shared_ptr<HttpsClient> make_https_client(HttpsClientOptions options = {});

}  // namespace zib::platform
