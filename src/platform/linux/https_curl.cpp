// The HTTPS client on libcurl: one easy handle per request, so requests from
// different threads share nothing but the CA bytes.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/https.h"

namespace zib::platform {

namespace {

// Fallback for ca_bundle_with when libcurl names no CA file of its own.
constexpr const char* debian_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Global set-up has to come before the other libcurl calls and run once per process; call_once
// makes simultaneous first callers wait for it. Both send and ca_bundle_with call this, as either
// can come first.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, which curl hands to write_body and read_header as their user pointer.
// Both ways write_body refuses data give the same curl error code, so over_limit and cancelled
// tell send which one it was.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  // When false, the body is dropped and limit is not applied, but bytes are still counted and
  // reported to progress.
  bool keep = true;
  bool over_limit = false;
  bool cancelled = false;
  std::uint64_t received = 0;
  // The Content-Length of the response being received (each redirect's
  // response starts a new one), as the server wrote it.
  std::optional<std::string> content_length;
  const std::function<bool(std::uint64_t, std::optional<std::string_view>)>* progress = nullptr;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Compares with the room left rather than adding, so nothing overflows: with limit 100 and 90
  // received, 10 more bytes pass and 11 are refused. The min keeps the unsigned subtraction from
  // wrapping below zero.
  if (sink.keep && n > sink.limit - std::min<std::uint64_t>(sink.limit, sink.received)) {
    sink.over_limit = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  sink.received += n;
  if (sink.keep) sink.body.append(data, n);
  if (sink.progress != nullptr && *sink.progress) {
    // The view points into the sink, so the progress callback may use it only during the call.
    std::optional<std::string_view> length;
    if (sink.content_length) length = *sink.content_length;
    if (!(*sink.progress)(sink.received, length)) {
      sink.cancelled = true;
      return 0;
    }
  }
  return n;
}

// Keeps the Content-Length value of the latest response head, trimmed of the
// header line's own white space and line end.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new response head. Without the reset, a redirect's length would be
  // reported for a final response that sends none.
  if (line.starts_with("HTTP/")) {
    sink.content_length.reset();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends a head lands here. Even ignored lines must return n, because any
  // other count makes curl abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, and HTTP/2 sends them in lower case. The cast matters
  // because tolower is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name != "content-length") return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // For "Content-Length: 42\r\n" the value starts as " 42\r\n" and ends as "42".
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  sink.content_length = std::string(value);
  return n;
}

// Sorts the failures that send has not already explained itself: its own aborts and HTTP status
// errors never get here. Codes not listed, such as too many redirects, become other.
HttpsErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return HttpsErrorKind::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpsErrorKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpsErrorKind::tls;
    default:
      return HttpsErrorKind::other;
  }
}

class CurlClient final : public HttpsClient {
 public:
  explicit CurlClient(std::string ca_bundle) : ca_bundle_(std::move(ca_bundle)) {}

  HttpsResult send(const HttpsRequest& request) override {
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return std::unexpected(HttpsError{HttpsErrorKind::other, "no curl handle"});
    CURL* h = easy.get();

    // Only the header lines asked for: an empty "Expect:" stops curl from
    // waiting for a "100 Continue" before larger bodies.
    curl_slist* list = nullptr;
    for (const HttpsHeader& header : request.headers) {
      list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
    }
    list = curl_slist_append(list, "Expect:");
    // curl keeps the pointer and does not copy the list, so the list must live until the transfer
    // has ended.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    Sink sink;
    sink.limit = request.max_body_bytes;
    sink.keep = request.keep_body;
    sink.progress = &request.on_body_progress;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects have their own protocol list; with this one, a redirect to plain http fails
    // instead of being followed.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    // Keeps curl from using signals for its timeouts, since signals affect the whole process and
    // requests may run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole request, redirects included; zero means no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    // When set, a status of 400 or above ends as CURLE_HTTP_RETURNED_ERROR; otherwise it comes
    // back as an ordinary HttpsResponse with its status.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, request.fail_on_http_error ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    if (!ca_bundle_.empty()) {
      // NOCOPY makes curl read ca_bundle_ in place, so the string must not change or go away while
      // a request runs. Nothing modifies it after construction.
      curl_blob blob{const_cast<char*>(ca_bundle_.data()), ca_bundle_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (request.method == HttpsRequest::Method::post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // The explicit size lets the body contain zero bytes, where curl would otherwise stop at the
      // first one. The body is not copied either, so the request must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      // Checked before kind_of, which would turn both of write_body's deliberate stops into other.
      if (code == CURLE_WRITE_ERROR && sink.over_limit) {
        return std::unexpected(HttpsError{HttpsErrorKind::too_large, "the response is too large"});
      }
      if (code == CURLE_WRITE_ERROR && sink.cancelled) {
        return std::unexpected(HttpsError{HttpsErrorKind::cancelled, "cancelled"});
      }
      if (code == CURLE_HTTP_RETURNED_ERROR) {
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(HttpsError{HttpsErrorKind::http_status, std::move(text)});
      }
      // curl does not fill the buffer for every failure; the general text for the code stands in
      // then.
      std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return std::unexpected(HttpsError{kind_of(code), std::move(text)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpsResponse{static_cast<int>(status), std::move(sink.body)};
  }

 private:
  std::string ca_bundle_;  // empty: curl's own CA store
};

// The system's CA bundle followed by the extra CAs, or empty (curl's store
// alone) when there are none to add.
std::string ca_bundle_with(const std::optional<std::filesystem::path>& extra) {
  if (!extra) return {};
  auto added = read_file(*extra);
  // An extra file that is unreadable or empty counts as none, so the client is still made, with
  // curl's own store.
  if (!added || added->empty()) return {};
  init_curl_once();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* system = info != nullptr && info->cainfo != nullptr ? info->cainfo : debian_ca_bundle;
  // The blob replaces curl's CA file, so the system's CAs have to be part of it. If they cannot be
  // read, the extra CAs stand alone.
  std::string bundle = read_file(system).value_or(std::string());
  // Keeps the last line of the system's bundle from running into the first line of the added one.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  return bundle + *added;
}

}  // namespace

HttpsClientOptions https_options_from_environment() {
  HttpsClientOptions options;
  // A variable that is set but empty counts as not set.
  if (const char* file = std::getenv("ZIB_EXTRA_CA_FILE"); file != nullptr && *file != '\0') {
    options.extra_ca_file = file;
  }
  return options;
}

// The CA files are read once, here; later changes to them reach only clients made afterwards.
std::shared_ptr<HttpsClient> make_https_client(HttpsClientOptions options) {
  return std::make_shared<CurlClient>(ca_bundle_with(options.extra_ca_file));
}

}  // namespace zib::platform
