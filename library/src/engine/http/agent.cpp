#include "engine/http/agent.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <vector>

namespace corvantis::engine::http::agent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxIdle = 32;
constexpr auto kIdleFor = std::chrono::seconds(1);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  int starts = 0;               // how often libcurl began sending the request
  bool replay_refused = false;  // a second start was refused
  std::uint64_t limit = 0;      // the 2xx body limit
  int status = 0;
  bool head_done = false;
  bool over = false;  // the body passed its limit (refused while reading)
  Headers headers;
  std::string body;
  // What a callback threw; it ends the transfer and is thrown again once libcurl has returned,
  // since nothing may unwind through libcurl's frames.
  std::exception_ptr failure;

  bool success() const { return status >= 200 && status <= 299; }
};

// Runs a callback's body; an exception ends the transfer (0 bytes taken) and is kept.
template <class Body>
std::size_t guarded(Transfer* t, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// libcurl replays a request on a fresh connection when a reused one dies without an answer. The
// backend may already hold the request, so a second start within one exchange is refused and the
// exchange fails instead.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->starts > 1) {
    t->replay_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl opens its sockets without close-on-exec; a program the process starts would keep the
// agent's connections open. Opening them here sets it in the same step.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::size_t read_header(Transfer* t, char* buffer, std::size_t size, std::size_t items) {
  std::size_t n = size * items;
  std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new answer (an interim 1xx answer comes before the final one).
    t->status = 0;
    t->head_done = false;
    t->headers = Headers{};
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos && space + 3 < line.size()) {
      int code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
      }
      t->status = code;
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    if (t->status >= 100 && t->status <= 199) return n;
    t->head_done = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::uint64_t limit = t->success() ? t->limit : kErrorBodyLimit;
    if (length >= 0 && static_cast<std::uint64_t>(length) > limit) {
      t->over = true;
      return 0;
    }
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = line.substr(0, colon);
  auto keep = [&](std::optional<std::string>& slot) {
    if (!slot) slot = std::string(trim_ows(line.substr(colon + 1)));
  };
  if (ieq(name, "retry-after-ms"))
    keep(t->headers.retry_after_ms);
  else if (ieq(name, "retry-after"))
    keep(t->headers.retry_after);
  else if (ieq(name, "x-envoy-upstream-service-time"))
    keep(t->headers.upstream_ms);
  else if (ieq(name, "x-quandrel-request-id"))
    keep(t->headers.request_id);
  return n;
}

std::size_t read_body(Transfer* t, char* buffer, std::size_t size, std::size_t items) {
  std::size_t n = size * items;
  std::uint64_t limit = t->success() ? t->limit : kErrorBodyLimit;
  if (t->body.size() + n > limit) {
    t->over = true;
    return 0;
  }
  t->body.append(buffer, n);
  return n;
}

std::size_t on_header(char* buffer, std::size_t size, std::size_t items, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return read_header(t, buffer, size, items); });
}

std::size_t on_write(char* buffer, std::size_t size, std::size_t items, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return read_body(t, buffer, size, items); });
}

// One pooled easy handle with what it was last set up with, so that a request to the same
// address with the same key changes nothing but the body. Its callbacks' data is its own exchange
// state, set once for the handle's life.
struct Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string key;
  Clock::time_point returned;
  Transfer transfer;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    std::fill(key.begin(), key.end(), '\0');
  }

  // Points the handle at `url` with the headers for `key`; false when a header cannot be built.
  bool aim(std::string_view to, std::string_view with) {
    if (headers == nullptr || key != with) {
      curl_slist* list = curl_slist_append(nullptr, "content-type: application/json");
      curl_slist* more = list != nullptr ? curl_slist_append(list, "Expect:") : nullptr;
      if (more != nullptr && !with.empty()) {
        std::string authorization = "authorization: Bearer ";
        authorization.append(with);
        more = curl_slist_append(list, authorization.c_str());
        std::fill(authorization.begin(), authorization.end(), '\0');
      }
      if (more == nullptr) {
        curl_slist_free_all(list);
        return false;
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
      curl_slist_free_all(headers);
      headers = list;
      std::fill(key.begin(), key.end(), '\0');
      key.assign(with);
    }
    if (url != to) {
      // libcurl keeps its own copy of the address.
      url.assign(to);
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    }
    return true;
  }
};

}  // namespace

std::uint8_t sub_kind(int curl_code, int os_errno, bool https, bool in_body) {
  auto from_errno = [&](std::uint8_t otherwise) -> std::uint8_t {
    switch (os_errno) {
      case ECONNREFUSED:
        return kRefused;
      case ECONNRESET:
      case ECONNABORTED:
      case EPIPE:
        return kClosed;
      case ETIMEDOUT:
        return kTimedOut;
      default:
        return otherwise;
    }
  };
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHostNotFound;
    case CURLE_COULDNT_CONNECT:
      return from_errno(kOther);
    // The peer went away: nothing came back, the stream ended early, or a replay was refused.
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_FAIL_REWIND:
      return kClosed;
    case CURLE_SEND_ERROR:
      return os_errno == 0 ? kClosed : from_errno(kOther);
    // Without a socket error, a TLS stream ended early; on a plain connection nothing but the
    // HTTP decoding fails that way (a broken chunked coding), which is data that is not HTTP.
    case CURLE_RECV_ERROR:
      if (os_errno != 0) return from_errno(kOther);
      return https ? kClosed : kOther;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return kTls;
    // Data that is not HTTP: on a TLS address before the answer, a TLS fault.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return https && !in_body ? kTls : kOther;
    default:
      return kOther;
  }
}

struct Agent::Impl {
  Settings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;  // oldest first; taken from the back

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks[data].unlock(); }

  std::unique_ptr<Handle> make() const {
    auto handle = std::make_unique<Handle>();
    CURL* easy = handle->easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // A proxy's answer to CONNECT is not the backend's answer: keep it out of the header callback.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    if (!settings.https) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (settings.roots_pem) {
      curl_blob blob{const_cast<char*>(settings.roots_pem->data()), settings.roots_pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    Transfer* transfer = &handle->transfer;
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    return handle;
  }

  // Takes out the handles idle for longer than kIdleFor; the caller holds `mutex` and lets them
  // go (closing their connections) after releasing it.
  void prune(std::vector<std::unique_ptr<Handle>>& stale, Clock::time_point now) {
    auto fresh = std::find_if(idle.begin(), idle.end(), [&](const auto& h) { return now - h->returned <= kIdleFor; });
    std::move(idle.begin(), fresh, std::back_inserter(stale));
    idle.erase(idle.begin(), fresh);
  }

  std::unique_ptr<Handle> take() {
    std::vector<std::unique_ptr<Handle>> stale;
    std::unique_ptr<Handle> handle;
    {
      std::lock_guard guard(mutex);
      prune(stale, Clock::now());
      if (!idle.empty()) {
        handle = std::move(idle.back());
        idle.pop_back();
      }
    }
    stale.clear();
    return handle != nullptr ? std::move(handle) : make();
  }

  void give_back(std::unique_ptr<Handle> handle) {
    std::vector<std::unique_ptr<Handle>> stale;
    {
      std::lock_guard guard(mutex);
      auto now = Clock::now();
      prune(stale, now);
      if (idle.size() < kMaxIdle) {
        handle->returned = now;
        idle.push_back(std::move(handle));
      }
    }
  }
};

Agent::Agent(Settings settings) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->settings = std::move(settings);
  // TLS sessions are shared, so that a new connection of the pool resumes one.
  if (impl_->settings.https) impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Agent::~Agent() {
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

std::size_t Agent::idle() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->idle.size();
}

Exchange Agent::post(std::string_view url, std::string_view body, std::string_view key, std::chrono::nanoseconds limit,
                     std::uint64_t body_limit) {
  Exchange out;
  std::unique_ptr<Handle> handle = impl_->take();
  // A handle or a header that cannot be built fails the exchange before anything is sent.
  if (handle == nullptr) return out;
  if (!handle->aim(url, key)) {
    impl_->give_back(std::move(handle));
    return out;
  }
  CURL* easy = handle->easy;

  handle->transfer = Transfer{};
  handle->transfer.easy = easy;
  handle->transfer.limit = body_limit;
  auto ms = (std::max<std::chrono::nanoseconds::rep>(limit.count(), 1) + 999'999) / 1'000'000;
  long timeout_ms = ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);

  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);

  // libcurl keeps a handle's socket error from earlier exchanges (and from a failed address tried
  // before the one that connected), so only one that this exchange changed, or that a failed
  // connect set, says why it failed.
  long errno_before = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &errno_before);
  CURLcode rc = curl_easy_perform(easy);
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (rc != CURLE_COULDNT_CONNECT && os_errno == errno_before) os_errno = 0;
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);

  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  // The exchange's state is taken out before the handle goes back, to be taken by another worker.
  Transfer t = std::move(handle->transfer);
  // A failed exchange leaves its socket error on the handle; the pool keeps only clean ones.
  if (rc == CURLE_OK) impl_->give_back(std::move(handle));
  // A callback that threw ended the transfer; its handle (and connection) is let go here.
  if (t.failure) std::rethrow_exception(t.failure);

  bool https = impl_->settings.https;
  if (t.head_done && !t.success()) {
    out.kind = Exchange::Kind::Answer;
    out.status = static_cast<std::uint16_t>(t.status);
    out.headers = std::move(t.headers);
    out.body_read = rc == CURLE_OK && !t.over;
    if (out.body_read) out.body = std::move(t.body);
  } else if (t.head_done) {
    out.status = static_cast<std::uint16_t>(t.status);
    out.headers = std::move(t.headers);
    if (rc == CURLE_OK) {
      out.kind = Exchange::Kind::Answer;
      out.body = std::move(t.body);
      out.body_read = true;
    } else if (t.over) {
      out.kind = Exchange::Kind::TooLarge;
    } else {
      out.kind = Exchange::Kind::Failed;
      out.sub_kind = sub_kind(rc, static_cast<int>(os_errno), https, true);
    }
  } else if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    // The proxy refused the tunnel: nothing reached the backend.
    out.kind = Exchange::Kind::Failed;
    out.sub_kind = kOther;
  } else if (t.replay_refused) {
    out.kind = Exchange::Kind::Failed;
    out.sub_kind = kClosed;
  } else {
    out.kind = Exchange::Kind::Failed;
    out.sub_kind = rc == CURLE_OK ? kOther : sub_kind(rc, static_cast<int>(os_errno), https, false);
  }
  return out;
}

}  // namespace corvantis::engine::http::agent
