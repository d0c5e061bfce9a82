/*
 * Sends HTTP requests to provider APIs through libcurl and reads their responses under a timeout
 * that is read from the environment on each call. connect checks the URL scheme and, for https,
 * TLS support and the CA store, and creates a Share that caches DNS lookups and TLS sessions for
 * every transfer of that client. send_request prepares a Transfer, which pairs an easy handle with
 * a multi handle of its own and is driven on the caller's thread until the final response head
 * arrives. The Transfer is then handed to a Body, which pulls further bytes through read_some.
 * Line_reader and response_body_to_string sit on top of read_some, and they turn timeouts and
 * oversized input into runtime errors.
 */
#include "lib/client/http_client.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "lib/runtime/error.h"
#include "lib/runtime/log.h"

namespace client::http_client {

namespace json = language::json;
using runtime::error::Category;

namespace {

// std::call_once treats a call that throws as not done, so a failed global init is tried again on
// the next request.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      throw std::runtime_error(std::string("TLS config error: ") + curl_easy_strerror(rc));
    }
  });
}

// Only space, tab, CR and LF count as blanks; this also strips the CRLF that ends each header line
// libcurl delivers.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 &&
         std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_http(std::string_view url) {
  return url.size() >= 7 && std::equal(url.begin(), url.begin() + 7, "http://", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Reported as unavailable with code "api_error", with the raw provider name in the details and its
// display label in the message.
[[noreturn]] void raise_request_failed(std::string_view provider, std::string_view reason) {
  runtime::error::raise_(Category::unavailable, "api_error",
                         provider_label(provider) + " API request failed: " + std::string(reason),
                         {{"provider", json::Value::string(std::string(provider))}});
}

// Whether the certificate authorities libcurl was built to use can be read;
// the reason when they cannot.
std::optional<std::string> ca_store_problem() {
  // The store is usable when libcurl names no path, when the bundle file can be read, or when the
  // directory exists and can be read and searched. Otherwise the reason names the bundle if there
  // is one, else the directory.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* bundle = info->cainfo;
  const char* dir = info->capath;
  if (bundle == nullptr && dir == nullptr) {
    // The TLS library's own default store is used.
    return std::nullopt;
  }
  int bundle_errno = 0;
  if (bundle != nullptr) {
    if (::access(bundle, R_OK) == 0) {
      return std::nullopt;
    }
    bundle_errno = errno;
  }
  struct stat st {};
  if (dir != nullptr && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access(dir, R_OK | X_OK) == 0) {
    return std::nullopt;
  }
  // The bundle's errno was saved before stat and access could overwrite errno.
  int err = bundle != nullptr ? bundle_errno : errno;
  std::string reason = "cannot read ";
  reason += bundle != nullptr ? bundle : dir;
  reason += ": ";
  reason += err != 0 ? std::strerror(err) : "not a readable directory";
  return reason;
}

}  // namespace

// What every transfer of one client shares: name lookups and TLS sessions.
// Shared with every transfer the client started, which may outlive it, and
// locked through libcurl's callbacks since transfers may run on different
// threads.
struct Share {
  CURLSH* handle = nullptr;
  // One mutex per libcurl lock kind, indexed by the curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    handle = curl_share_init();
    if (handle == nullptr) {
      throw std::runtime_error("TLS config error: cannot create a libcurl share handle");
    }
    // The callbacks get this Share as user data, so it must stay at one address: copying is
    // deleted and it is held by shared_ptr.
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share() { curl_share_cleanup(handle); }

  // The access mode is ignored, so shared and exclusive requests lock the same way.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// One request with its response, driven on the caller's thread.
struct Transfer {
  // Declared first so that it is released after the handles that use it.
  std::shared_ptr<Share> share;
  std::string provider;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl writes its detailed error text here; CURL_ERROR_SIZE is the size it requires.
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  // Filled by the callbacks during curl_multi_perform.
  std::vector<Header> headers;
  // Set only by the blank line that ends a head whose status is 200 or more.
  bool head_done = false;
  int status = 0;
  // Body bytes that have arrived but not yet been handed out by read_some.
  std::string received;

  // done and result are set from the CURLMSG_DONE message for this easy handle.
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer(std::shared_ptr<Share> s, std::string_view provider_name)
      : share(std::move(s)), provider(provider_name) {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) {
      // A constructor that throws runs no destructor, so close() frees whichever handle was
      // created.
      close();
      throw std::runtime_error("TLS config error: cannot create a libcurl handle");
    }
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close(); }

  // The easy handle is detached from the multi handle before either is cleaned up. Nulling the
  // pointers makes a second close, from the destructor, do nothing.
  void close() noexcept {
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  // Exceptions never cross libcurl: a failure here aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<Transfer*>(user);
    // Returning anything but n makes libcurl abort the transfer with a write error. A 0 from the
    // catch uses this to fail the transfer.
    size_t n = size * count;
    try {
      if (self->head_done) {
        // Trailers of a chunked body.
        return n;
      }
      std::string_view line(data, n);
      // Each status line starts a new head, so headers of interim heads such as 100 Continue are
      // discarded.
      if (line.starts_with("HTTP/")) {
        // A new head: an interim 1xx one is dropped.
        self->headers.clear();
        return n;
      }
      // A blank line ends a head. An interim code below 200 leaves head_done false, so the next
      // head is awaited.
      if (trim(line).empty()) {
        long code = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
          self->status = static_cast<int>(code);
          self->head_done = true;
        }
        return n;
      }
      // Lines without a colon are skipped; names and values are trimmed.
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        self->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
      }
      return n;
    } catch (...) {
      return 0;
    }
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
    auto* self = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
      self->received.append(data, n);
      return n;
    } catch (...) {
      return 0;
    }
  }

  // libcurl's own message is preferred, with the generic text for result as a fallback.
  std::string error_text() const {
    if (error_buffer[0] != '\0') {
      return std::string(error_buffer.data());
    }
    return curl_easy_strerror(result);
  }

  // Moves the transfer on until ready() holds, the transfer ended, or
  // deadline passed (false only then).
  template <class Ready>
  bool drive(Clock::time_point deadline, Ready ready) {
    while (true) {
      if (!done) {
        int running = 0;
        // Transfers are only pushed forward while unfinished; once done, the loop just re-tests
        // ready().
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            done = true;
            result = msg->data.result;
          }
        }
      }
      if (ready() || done) {
        return true;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The poll waits for the remaining milliseconds plus one, clamped to 1 through 1000. With
      // 0.4 ms left, the cast gives 0 and the wait is 1. With 5 s left, the wait is 1000, so the
      // deadline is checked at least once a second.
      int wait_ms = static_cast<int>(std::clamp<std::int64_t>(remaining.count() + 1, 1, 1000));
      int fds = 0;
      // Returns on socket activity or when wait_ms runs out.
      CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, &fds);
      if (mc != CURLM_OK) {
        throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
      }
    }
  }
};

// The whole trimmed value must parse as a finite, positive number. "2.5" is accepted, while "0",
// "-1", "10s", "inf" and "" each log a warning and fall back to the default.
double provider_timeout_s() {
  const char* raw = std::getenv("SLUICE_PROVIDER_TIMEOUT_S");
  if (raw == nullptr) {
    return default_timeout_s;
  }
  std::string_view text = trim(raw);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() &&
      std::isfinite(value) && value > 0) {
    return value;
  }
  runtime::log::warn("provider_timeout_invalid",
                     {{"raw", json::Value::string(raw)},
                      {"default_timeout_s", json::Value::floating(default_timeout_s)}});
  return default_timeout_s;
}

// Display name for messages; unknown provider names are shown as given.
std::string provider_label(std::string_view name) {
  if (name == "anthropic") {
    return "Anthropic";
  }
  if (name == "openai") {
    return "OpenAI";
  }
  if (name == "google") {
    return "Google";
  }
  return std::string(name);
}

void raise_timeout(std::string_view provider, std::string_view phase, double timeout_s) {
  runtime::error::raise_(Category::unavailable, "api_timeout",
                         provider_label(provider) + " API timed out during " + std::string(phase),
                         {{"provider", json::Value::string(std::string(provider))},
                          {"timeout_s", json::Value::floating(timeout_s)},
                          {"timeout_phase", json::Value::string(std::string(phase))}});
}

// The timeout is read anew each time, so each phase, and each read_line call, gets its own
// deadline. f must return false only when that deadline has passed.
void with_timeout(std::string_view provider, std::string_view phase,
                  const std::function<bool(Clock::time_point deadline)>& f) {
  double timeout_s = provider_timeout_s();
  // Very large timeouts are capped at 1e9 seconds so the conversion to Clock::duration cannot
  // overflow. The error still reports the value as configured.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::min(timeout_s, 1.0e9)));
  if (!f(deadline)) {
    raise_timeout(provider, phase, timeout_s);
  }
}

std::string json_body_string(const json::Value& value) { return json::to_string(value); }

// These are defined here, where Transfer is a complete type, as unique_ptr<Transfer> requires for
// its destructor.
Body::Body(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Body::Read Body::read_some(std::string& out, Clock::time_point deadline) {
  Transfer& t = *transfer_;
  // The transfer is driven only when nothing is buffered and it is still running. Bytes that came
  // with the head are handed out without waiting.
  if (t.received.empty() && !t.done) {
    if (!t.drive(deadline, [&t] { return !t.received.empty(); })) {
      return Read::timeout;
    }
  }
  if (!t.received.empty()) {
    out += t.received;
    t.received.clear();
    return Read::data;
  }
  // A transport failure after the head is only logged and ends the body; callers see a short body,
  // not an error.
  if (t.result != CURLE_OK) {
    runtime::log::warn("http_stream_error", {{"provider", json::Value::string(t.provider)},
                                             {"error", json::Value::string(t.error_text())}});
    // Logged once; the body stays ended.
    t.result = CURLE_OK;
  }
  return Read::end;
}

Client::Client(std::shared_ptr<Share> share) : share_(std::move(share)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// Every connect makes a new Share, so DNS and TLS caches are shared only within one client. A
// scheme other than http or https throws std::runtime_error here, not a runtime::error.
Client connect(std::string_view base_url) {
  global_init();
  if (is_https(base_url)) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if ((info->features & CURL_VERSION_SSL) == 0) {
      throw std::runtime_error("TLS config error: libcurl has no TLS support");
    }
    if (std::optional<std::string> problem = ca_store_problem()) {
      throw std::runtime_error("CA certs error: " + *problem);
    }
  } else if (!is_http(base_url)) {
    throw std::runtime_error("unsupported URL scheme: " + std::string(base_url));
  }
  return Client(std::make_shared<Share>());
}

namespace {

// Sends a request (a POST of body_text when given, else method without a
// body) and waits under phase "request" until the response head arrived.
Response send_request(const Client& client, std::string_view provider, std::string_view base_url,
                      std::string_view path, const std::vector<Header>& headers,
                      const char* method, const std::string* body_text) {
  // Needed here too, since Transfer creation calls libcurl.
  global_init();
  auto transfer = std::make_unique<Transfer>(client.share(), provider);
  Transfer& t = *transfer;
  std::string url = std::string(base_url) + std::string(path);
  // base_url plus path is checked again, so a Client from one base URL cannot be used against
  // another scheme.
  if (!is_http(url) && !is_https(url)) {
    raise_request_failed(provider, "unsupported URL scheme");
  }
  for (const Header& h : headers) {
    // A line break would end the header early and let the rest of the value
    // (an API key read from the environment) add headers of its own.
    if ((h.first + h.second).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      runtime::error::raise_(
          Category::config, "config_error",
          provider_label(provider) + " API request header " + h.first + " holds a line break");
    }
    std::string line = h.first + ": " + h.second;
    // The list copies line. If the append fails, the earlier list stays in header_list and close()
    // frees it.
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) {
      throw std::bad_alloc();
    }
    t.header_list = next;
  }
  // No "Expect: 100-continue" round trip before large bodies.
  curl_slist* next = curl_slist_append(t.header_list, "Expect:");
  if (next == nullptr) {
    throw std::bad_alloc();
  }
  t.header_list = next;

  CURL* e = t.easy;
  bool ok = true;
  // set records whether any option failed but keeps setting the rest, so one check afterwards
  // covers them all.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_SHARE, client.share()->handle));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer.data()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
  // COPYPOSTFIELDS gives libcurl its own copy of the body, with the length set just before it, so
  // body_text need not outlive this call. Without a body, method is sent through CUSTOMREQUEST.
  if (body_text != nullptr) {
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body_text->size())));
    set(curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body_text->c_str()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method));
  }
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  if (!ok) {
    throw std::runtime_error("libcurl refused a request option");
  }
  if (CURLMcode mc = curl_multi_add_handle(t.multi, e); mc != CURLM_OK) {
    throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
  }

  // A timeout here raises api_timeout with phase "request" from inside with_timeout.
  with_timeout(provider, "request", [&t](Clock::time_point deadline) {
    return t.drive(deadline, [&t] { return t.head_done; });
  });
  // The transfer ended with no final head, for example when the connection failed.
  if (!t.head_done) {
    raise_request_failed(provider,
                         t.result != CURLE_OK ? t.error_text() : "no response from the server");
  }
  int status = t.status;
  std::vector<Header> head = std::move(t.headers);
  // The Transfer, with any body bytes already received, moves into the Body; its callbacks keep
  // pointing at the same heap object.
  return Response{.status = status, .headers = std::move(head), .body = Body(std::move(transfer))};
}

}  // namespace

Response post_json(const Client& client, std::string_view provider, std::string_view base_url,
                   std::string_view path, const std::vector<Header>& headers,
                   const json::Value& body) {
  std::string text = json_body_string(body);
  return send_request(client, provider, base_url, path, headers, "POST", &text);
}

Response delete_request(const Client& client, std::string_view provider,
                        std::string_view base_url, std::string_view path,
                        const std::vector<Header>& headers) {
  return send_request(client, provider, base_url, path, headers, "DELETE", nullptr);
}

// Returns true with the next line, or with nullopt once the body is exhausted. It returns false on
// timeout and keeps the buffer, so a later call resumes where this one stopped.
bool Line_reader::next_line(std::string_view provider, Clock::time_point deadline,
                            std::optional<std::string>& line) {
  // scanned skips bytes already searched for a newline when more data arrives.
  std::size_t scanned = start_;
  while (true) {
    std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // A CR is dropped only when it lies inside the current line, just before the LF.
      std::size_t end = nl > start_ && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      line = buffer_.substr(start_, end - start_);
      start_ = nl + 1;
      // Consumed bytes are erased once they make up half the buffer or more. With 100 bytes
      // buffered and start_ at 60, the first 60 are removed, so erasing stays rare.
      if (start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return true;
    }
    scanned = buffer_.size();
    // The bytes checked are those after start_, which hold no newline yet, so this limits the
    // length of a single line.
    if (buffer_.size() - start_ > max_buffer_bytes) {
      runtime::error::raise_(
          Category::unavailable, "api_error",
          provider_label(provider) + " API sent a line longer than 10485760 bytes",
          {{"provider", json::Value::string(std::string(provider))}});
    }
    // A final line without a newline is returned once, and the cleared buffer makes the next call
    // return nullopt.
    if (ended_) {
      if (start_ < buffer_.size()) {
        std::size_t end = buffer_.back() == '\r' ? buffer_.size() - 1 : buffer_.size();
        line = buffer_.substr(start_, end - start_);
      } else {
        line = std::nullopt;
      }
      buffer_.clear();
      start_ = 0;
      return true;
    }
    // read_some appends into buffer_, after the unconsumed bytes.
    switch (body_.read_some(buffer_, deadline)) {
      case Body::Read::data:
        break;
      case Body::Read::end:
        ended_ = true;
        break;
      case Body::Read::timeout:
        return false;
    }
  }
}

Line_reader reader_of_body(Body body) { return Line_reader(std::move(body)); }

// Raises api_timeout when no full line arrives within one timeout period; nullopt means the body
// has ended.
std::optional<std::string> read_line(std::string_view provider, Line_reader& reader) {
  std::optional<std::string> line;
  with_timeout(provider, "stream_read", [&](Clock::time_point deadline) {
    return reader.next_line(provider, deadline, line);
  });
  return line;
}

// One deadline covers the whole body. The size is checked after each chunk, so the buffer may go
// over max_buffer_bytes by one chunk before the error is raised.
std::string response_body_to_string(std::string_view provider, Body& body) {
  std::string out;
  with_timeout(provider, "response_body", [&](Clock::time_point deadline) {
    while (true) {
      switch (body.read_some(out, deadline)) {
        case Body::Read::data:
          if (out.size() > max_buffer_bytes) {
            runtime::error::raise_(
                Category::unavailable, "api_error",
                provider_label(provider) + " API sent a body longer than 10485760 bytes",
                {{"provider", json::Value::string(std::string(provider))}});
          }
          break;
        case Body::Read::end:
          return true;
        case Body::Read::timeout:
          return false;
      }
    }
  });
  return out;
}

}  // namespace client::http_client
