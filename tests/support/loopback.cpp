#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace corvantis::testing {
namespace {

using Clock = std::chrono::steady_clock;
// A head that grows past 64 KiB without ending closes the connection; a declared body above 256
// MiB gets a 411 reply.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256 * 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are stripped, which is what header values need here.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A JSON string; bytes that are not part of valid UTF-8 are written as \u00XX.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Lead bytes 0xc2–0xdf expect two bytes, 0xe0–0xef three and 0xf0–0xf4 four; 0x80–0xc1
      // expect none. A sequence is copied whole only if it fits in the text and each following
      // byte has the form 10xxxxxx.
      std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool ok = len > 0 && i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      if (ok) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += fmt::format("\\u{:04x}", c);
        ++i;
      }
    }
  }
  out += '"';
  return out;
}

std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

// Strings give their raw contents and other values their compact JSON, so rules search a state or
// instructions field of either kind as text.
std::string text_of(const rapidjson::Value& value) {
  if (value.IsString()) return {value.GetString(), value.GetStringLength()};
  return compact(value);
}

std::string number(double x) { return fmt::format("{}", x); }

// Probabilities with `weight` on position `pick` and the rest shared by the others.
std::vector<double> spread(std::size_t n, std::size_t pick) {
  // Picking 1 of 3 gives [0.15, 0.7, 0.15]; one option gives [1.0]; zero options give an empty
  // vector. A pick past the end lands on the last position.
  std::vector<double> p(n, n > 1 ? 0.3 / static_cast<double>(n - 1) : 0.0);
  if (n > 0) p[std::min(pick, n - 1)] = n > 1 ? 0.7 : 1.0;
  return p;
}

// Rules are tried in insertion order and the first hit wins. A rule whose `contains` is empty
// matches every question, because find of an empty view returns 0.
const Rule* rule_for(const std::vector<Rule>& rules, std::string_view question, std::string_view state) {
  for (const Rule& rule : rules) {
    bool in_question = question.find(rule.contains) != std::string_view::npos;
    bool in_state = state.find(rule.contains) != std::string_view::npos;
    bool hit = rule.where == Rule::Where::Question ? in_question
               : rule.where == Rule::Where::State  ? in_state
                                                   : in_question || in_state;
    if (hit) return &rule;
  }
  return nullptr;
}

std::string answer_for(const rapidjson::Value& question, const Rule* rule) {
  // A rule's literal answer wins over every generated shape.
  if (rule != nullptr && rule->answer) return *rule->answer;
  std::string type;
  if (question.IsObject() && question.HasMember("type") && question["type"].IsString())
    type = question["type"].GetString();
  const rapidjson::Value* criteria =
      question.IsObject() && question.HasMember("criteria") ? &question["criteria"] : nullptr;
  // The option names are the keys of the criteria object, in document order. A chosen name that is
  // not among them leaves the pick on the first option.
  if (type == "choice" && criteria != nullptr && criteria->IsObject() && criteria->MemberCount() > 0) {
    std::vector<std::string> options;
    for (const auto& m : criteria->GetObject()) options.emplace_back(m.name.GetString(), m.name.GetStringLength());
    std::size_t pick = 0;
    if (rule != nullptr && rule->choice) {
      auto it = std::find(options.begin(), options.end(), *rule->choice);
      if (it != options.end()) pick = static_cast<std::size_t>(it - options.begin());
    }
    auto p = spread(options.size(), pick);
    std::string out = R"({"type":"choice","probabilities":{)";
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (i > 0) out += ',';
      out += json_string(options[i]) + ":" + number(p[i]);
    }
    // Confidence is always reported as 0.9.
    return out + R"(},"confidence":0.9})";
  }
  if (type == "score" && criteria != nullptr && criteria->IsArray() && !criteria->Empty()) {
    std::size_t n = criteria->Size();
    // Without a rule the middle index is picked: 5 criteria pick 2, and 4 pick 1. A rule's score
    // is clamped to the last index.
    std::size_t pick = (n - 1) / 2;
    if (rule != nullptr && rule->score) pick = std::min(*rule->score, n - 1);
    auto p = spread(n, pick);
    std::string out = R"({"type":"score","probabilities":{)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += fmt::format("\"{}\":{}", i, number(p[i]));
    }
    return out + "}}";
  }
  // Any other question, or a malformed choice or score, gets a noul answer of 0.75 unless a rule
  // sets one.
  double yes = rule != nullptr && rule->noul ? *rule->noul : 0.75;
  return R"({"type":"noul","noul":)" + number(yes) + "}";
}

std::string reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Codes not listed still get a reason phrase, so the status line stays well formed.
      return "Status";
  }
}

bool parse_reply(const rapidjson::Value& v, Reply& out, std::string& error) {
  // The comma expression stores the message and then returns false. On any failure `out` is left
  // untouched.
  if (!v.IsObject()) return error = "a reply is a JSON object", false;
  Reply r;
  // Members are checked by name and JSON type together. One unknown or wrongly typed member
  // rejects the whole reply rather than being ignored.
  for (const auto& m : v.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const auto& x = m.value;
    if (name == "status" && x.IsInt()) {
      r.status = x.GetInt();
    } else if (name == "headers" && x.IsObject()) {
      for (const auto& h : x.GetObject()) {
        if (!h.value.IsString()) return error = "header values are strings", false;
        r.headers.emplace_back(h.name.GetString(), h.value.GetString());
      }
    } else if (name == "headers" && x.IsArray()) {
      for (const auto& h : x.GetArray()) {
        if (!h.IsArray() || h.Size() != 2 || !h[0].IsString() || !h[1].IsString())
          return error = "headers are [name, value] pairs", false;
        r.headers.emplace_back(h[0].GetString(), h[1].GetString());
      }
    } else if (name == "delay_ms" && x.IsUint64()) {
      r.delay = std::chrono::milliseconds(x.GetUint64());
    } else if (name == "gather" && x.IsUint64()) {
      r.gather = x.GetUint64();
    } else if (name == "gather_ms" && x.IsUint64()) {
      r.gather_wait = std::chrono::milliseconds(x.GetUint64());
    } else if (name == "body" && x.IsString()) {
      r.body = std::string(x.GetString(), x.GetStringLength());
    } else if (name == "pad_to" && x.IsUint64()) {
      r.pad_to = x.GetUint64();
    } else if (name == "chunked" && x.IsBool()) {
      r.chunked = x.GetBool();
    } else if (name == "action" && x.IsString()) {
      std::string_view a = x.GetString();
      if (a == "reply")
        r.action = Action::Reply;
      else if (a == "close")
        r.action = Action::Close;
      else if (a == "reset")
        r.action = Action::Reset;
      else if (a == "hang")
        r.action = Action::Hang;
      else if (a == "cut")
        r.action = Action::Cut;
      else
        return error = "action is reply, close, reset, hang or cut", false;
    } else if (name == "drop" && x.IsArray()) {
      for (const auto& d : x.GetArray()) {
        if (!d.IsString()) return error = "drop lists wire names", false;
        r.drop.emplace_back(d.GetString());
      }
    } else if (name == "extra" && x.IsObject()) {
      for (const auto& e : x.GetObject()) {
        if (!r.extra.empty()) r.extra += ',';
        r.extra += json_string({e.name.GetString(), e.name.GetStringLength()}) + ":" + compact(e.value);
      }
    } else if (name == "model" && x.IsString()) {
      r.model = x.GetString();
    } else if (name == "usage" && x.IsNull()) {
      // A null usage removes the usage member from generated replies; an object with both counts
      // fixes the numbers reported.
      r.usage = false;
    } else if (name == "usage" && x.IsObject() && x.HasMember("input_tokens") && x.HasMember("output_tokens") &&
               x["input_tokens"].IsUint64() && x["output_tokens"].IsUint64()) {
      r.tokens = std::pair(x["input_tokens"].GetUint64(), x["output_tokens"].GetUint64());
    } else if (name == "times" && x.IsUint64() && x.GetUint64() > 0) {
      r.times = x.GetUint64();
    } else {
      return error = fmt::format("reply member `{}` is unknown or of the wrong type", name), false;
    }
  }
  out = std::move(r);
  return true;
}

bool parse_rule(const rapidjson::Value& v, Rule& out, std::string& error) {
  if (!v.IsObject()) return error = "a rule is a JSON object", false;
  Rule r;
  for (const auto& m : v.GetObject()) {
    std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const auto& x = m.value;
    if (name == "contains" && x.IsString()) {
      r.contains.assign(x.GetString(), x.GetStringLength());
    } else if (name == "where" && x.IsString()) {
      std::string_view w = x.GetString();
      if (w == "question")
        r.where = Rule::Where::Question;
      else if (w == "state")
        r.where = Rule::Where::State;
      else if (w == "either")
        r.where = Rule::Where::Either;
      else
        return error = "where is question, state or either", false;
    } else if (name == "noul" && x.IsNumber()) {
      r.noul = x.GetDouble();
    } else if (name == "choice" && x.IsString()) {
      r.choice = x.GetString();
    } else if (name == "score" && x.IsUint64()) {
      r.score = x.GetUint64();
    } else if (name == "answer") {
      // Any JSON value is accepted as an answer and kept as compact text, which `answer_for` later
      // inserts verbatim.
      r.answer = compact(x);
    } else {
      return error = fmt::format("rule member `{}` is unknown or of the wrong type", name), false;
    }
  }
  out = std::move(r);
  return true;
}

}  // namespace

// Names are compared exactly and the first match wins. Recorded header names are lowercased when
// parsed, so lookups must use lowercase names.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::string> ostrivel_reply(std::string_view request, const std::vector<Rule>& rules,
                                          const Reply& reply) {
  rapidjson::Document doc;
  doc.Parse(request.data(), request.size());
  // A body that is not JSON, or that lacks a "questions" object, yields nullopt; `serve` turns
  // that into a 400 when the status is 200.
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("questions") || !doc["questions"].IsObject())
    return std::nullopt;
  std::string state = doc.HasMember("state") ? text_of(doc["state"]) : std::string();
  // The model reported is the reply's model, else the request's, else "loopback-model".
  std::string model = reply.model                                         ? *reply.model
                      : doc.HasMember("model") && doc["model"].IsString() ? std::string(doc["model"].GetString())
                                                                          : std::string("loopback-model");
  std::string answers;
  std::size_t questions = 0;
  for (const auto& q : doc["questions"].GetObject()) {
    ++questions;
    std::string name(q.name.GetString(), q.name.GetStringLength());
    // Dropped questions get no answer but are still counted, so they still raise the default
    // output token count.
    if (std::find(reply.drop.begin(), reply.drop.end(), name) != reply.drop.end()) continue;
    std::string instructions =
        q.value.IsObject() && q.value.HasMember("instructions") ? text_of(q.value["instructions"]) : std::string();
    if (!answers.empty()) answers += ',';
    answers += json_string(name) + ":" + answer_for(q.value, rule_for(rules, instructions, state));
  }
  if (!reply.extra.empty()) {
    if (!answers.empty()) answers += ',';
    // `extra` is already serialized JSON members and is appended after the generated answers.
    answers += reply.extra;
  }
  std::string out = "{\"model\":" + json_string(model) + ",\"answers\":{" + answers + "}";
  if (reply.usage) {
    auto [in, outs] =
        reply.tokens ? *reply.tokens : std::pair<std::uint64_t, std::uint64_t>(request.size() / 4 + 1, questions);
    out += fmt::format(",\"usage\":{{\"input_tokens\":{},\"output_tokens\":{}}}", in, outs);
  }
  return out + "}";
}

// Owns the server TLS context for the server's lifetime; each connection makes its own SSL from
// it.
struct Loopback::SslCtx {
  SSL_CTX* ctx = nullptr;
  ~SslCtx() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

struct Loopback::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::uint64_t number = 0;
  std::string pending;  // bytes read past the current request

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  // End of stream and errors both come back as -1, so callers treat a closed peer and a failed
  // read alike. SSL_read takes an int, hence the cap at 2^30 bytes.
  long read_some(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      int got = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return got > 0 ? got : -1;
    }
    for (;;) {
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? got : -1;
    }
  }
  // Loops until everything is written, retrying interrupted sends. MSG_NOSIGNAL makes a write to a
  // closed peer fail with an error instead of raising SIGPIPE.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      long put;
      if (ssl != nullptr) {
        int k = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        put = k > 0 ? k : -1;
      } else {
        put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
      }
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }
};

Loopback::Loopback() : Loopback(Options{}) {}

Loopback::Loopback(Options options) : started_(Clock::now()) {
  // SIGPIPE is ignored for the whole process because SSL_write cannot pass MSG_NOSIGNAL. Without
  // this, a client hanging up during a TLS reply would kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.tls) {
    ssl_ = std::make_unique<SslCtx>();
    ssl_->ctx = SSL_CTX_new(TLS_server_method());
    if (ssl_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(ssl_->ctx, options.tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ssl_->ctx, options.tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("loopback: the TLS certificate or key could not be loaded");
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks a free port, and getsockname below reads back the port actually
  // bound.
  addr.sin_port = htons(options.port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 512) != 0) {
    ::close(listener_);
    throw std::runtime_error("loopback: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor polls the read end of this pipe, and the destructor writes a byte to it to end
  // the acceptor's poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("loopback: no pipe");
  // The acceptor starts last, once every member it reads has been set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Loopback::~Loopback() {
  {
    std::lock_guard lock(mutex_);
    // `stopping_` is set under the lock so a gather waiting in `serve` sees it when woken.
    stopping_ = true;
  }
  changed_.notify_all();  // ends every gather
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // The acceptor is joined before `threads_` is taken, so no connection thread can be added after
  // the swap.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down makes connection threads blocked in a read see end of stream and
    // finish, so the joins below return.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

bool Loopback::tls() const { return ssl_ != nullptr; }

std::string Loopback::base() const {
  // A TLS base names localhost rather than the numeric address; plain HTTP uses 127.0.0.1.
  return ssl_ ? fmt::format("https://localhost:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
}

std::string Loopback::url() const { return base() + "/ostrivel"; }

// Pushed replies queue behind any already waiting, scripted ones included.
void Loopback::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void Loopback::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void Loopback::add_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

// Everything is parsed into locals first, so a bad script returns its message and leaves the
// server unchanged. A good one replaces the replies, default and rules together, and members it
// omits reset to empty. An empty return means success.
std::string Loopback::script(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return "a script is a JSON object";
  std::deque<Reply> replies;
  Reply fallback;
  std::vector<Rule> rules;
  std::string error;
  for (const auto& m : doc.GetObject()) {
    std::string_view name = m.name.GetString();
    if (name == "replies" && m.value.IsArray()) {
      for (const auto& r : m.value.GetArray()) {
        Reply reply;
        if (!parse_reply(r, reply, error)) return error;
        replies.push_back(std::move(reply));
      }
    } else if (name == "default") {
      if (!parse_reply(m.value, fallback, error)) return error;
    } else if (name == "rules" && m.value.IsArray()) {
      for (const auto& r : m.value.GetArray()) {
        Rule rule;
        if (!parse_rule(r, rule, error)) return error;
        rules.push_back(std::move(rule));
      }
    } else {
      return fmt::format("script member `{}` is unknown or of the wrong type", name);
    }
  }
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  default_ = std::move(fallback);
  rules_ = std::move(rules);
  return {};
}

void Loopback::clear() {
  std::lock_guard lock(mutex_);
  replies_.clear();
  default_ = Reply{};
  rules_.clear();
  recorded_.clear();
  // `busiest_` restarts from the requests still in flight, not from zero, so the peak stays at
  // least what is running now.
  busiest_ = active_;
}

std::vector<Recorded> Loopback::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::size_t Loopback::count() const {
  std::lock_guard lock(mutex_);
  return recorded_.size();
}

std::size_t Loopback::busiest() const {
  std::lock_guard lock(mutex_);
  return busiest_;
}

std::uint64_t Loopback::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool Loopback::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Woken by the notify after each request is recorded, and by the destructor.
  return changed_.wait_for(lock, timeout, [&] { return recorded_.size() >= n; });
}

Reply Loopback::next_reply() {
  std::lock_guard lock(mutex_);
  if (replies_.empty()) return default_;
  Reply reply = replies_.front();
  // A reply with times 3 is served three times before the next one. The copy handed out carries
  // times 1, and the default is served without being used up.
  if (--replies_.front().times == 0) replies_.pop_front();
  reply.times = 1;
  return reply;
}

void Loopback::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte on the wake pipe or the stop flag ends the loop. Accepted connections stay with their
    // threads until the destructor joins them.
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mutex_);
    // Connection numbers start at 1 and appear in each recorded request, so tests can tell which
    // requests shared a connection.
    conn->number = ++connections_;
    open_fds_.insert(fd);
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

// Returns a JSON body and sets `status` through the reference. Control requests are never recorded
// and never take from the reply queue.
std::string Loopback::control(std::string_view method, std::string_view target, std::string_view body, int& status) {
  status = 200;
  if (target == "/_loopback/script" && method == "POST") {
    std::string error = script(body);
    if (!error.empty()) status = 400;
    return "{\"error\":" + json_string(error) + "}";
  }
  if (target == "/_loopback/push" && method == "POST") {
    rapidjson::Document doc;
    doc.Parse(body.data(), body.size());
    std::vector<Reply> replies;
    std::string error;
    if (doc.HasParseError()) {
      error = "the body is not JSON";
    } else if (doc.IsArray()) {
      for (const auto& r : doc.GetArray()) {
        Reply reply;
        // In an array, the first bad reply stops parsing and nothing is pushed: all or none.
        if (!parse_reply(r, reply, error)) break;
        replies.push_back(std::move(reply));
      }
    } else {
      Reply reply;
      if (parse_reply(doc, reply, error)) replies.push_back(std::move(reply));
    }
    if (!error.empty()) {
      status = 400;
    } else {
      for (auto& r : replies) push(std::move(r));
    }
    return "{\"error\":" + json_string(error) + "}";
  }
  if (target == "/_loopback/clear" && method == "POST") {
    clear();
    return "{}";
  }
  if (target == "/_loopback/requests" && method == "GET") {
    std::string out = "[";
    for (const Recorded& r : requests()) {
      if (out.size() > 1) out += ',';
      out += "{\"method\":" + json_string(r.method) + ",\"target\":" + json_string(r.target) + ",\"headers\":[";
      for (std::size_t i = 0; i < r.headers.size(); ++i) {
        if (i > 0) out += ',';
        out += "[" + json_string(r.headers[i].first) + "," + json_string(r.headers[i].second) + "]";
      }
      // Times are milliseconds since the server was constructed.
      double at_ms = std::chrono::duration<double, std::milli>(r.at - started_).count();
      out +=
          "],\"body\":" + json_string(r.body) + fmt::format(",\"connection\":{},\"at_ms\":{}}}", r.connection, at_ms);
    }
    return out + "]";
  }
  if (target == "/_loopback/count" && method == "GET") {
    return fmt::format("{{\"count\":{},\"connections\":{},\"busiest\":{}}}", count(), connections(), busiest());
  }
  status = 404;
  return "{\"error\":\"unknown control request\"}";
}

void Loopback::serve(std::shared_ptr<Conn> conn) {
  bool linger0 = false;
  // The fd is removed from `open_fds_` before it is closed, so the destructor never shuts down a
  // descriptor number already reused elsewhere.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex_);
      open_fds_.erase(conn->fd);
    }
    if (linger0) {
      // Zero linger makes close send a reset instead of an orderly end; that is the Reset action.
      linger l{1, 0};
      ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(conn->fd);
  };
  auto sleep_for = [&](std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    // Sleeps in steps of at most 10 ms so a delayed reply ends soon after shutdown begins.
    while (!stopping_ && Clock::now() < until)
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
  };

  if (ssl_) {
    conn->ssl = SSL_new(ssl_->ctx);
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      // The handshake failure is cleared from this thread's OpenSSL error queue so it cannot
      // surface in a later call.
      ERR_clear_error();
      finish();
      return;
    }
  }

  char buf[16384];
  for (;;) {
    // The head.
    std::string& in = conn->pending;
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead) return finish();
      // The check runs before each read, so a connection whose first byte is not an uppercase
      // letter is answered once and closed.
      if (!in.empty() && !(in[0] >= 'A' && in[0] <= 'Z')) {
        // Not HTTP (a TLS hello on a plain port, say): answer as a plain server would.
        conn->write_all("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
        return finish();
      }
      long got = conn->read_some(buf, sizeof buf);
      if (got <= 0) return finish();
      in.append(buf, static_cast<std::size_t>(got));
    }
    Recorded rec;
    rec.at = Clock::now();
    rec.connection = conn->number;
    std::string_view head(in.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t s1 = line.find(' ');
    std::size_t s2 = line.find(' ', s1 == std::string_view::npos ? s1 : s1 + 1);
    // A request line without two spaces closes the connection with no reply and no record.
    if (s1 == std::string_view::npos || s2 == std::string_view::npos) return finish();
    rec.method = std::string(line.substr(0, s1));
    rec.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    std::size_t length = 0;
    bool keep_alive = true, expect_continue = false, chunked_request = false;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view h = head.substr(pos, next - pos);
      pos = next + 2;
      std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(h.substr(0, colon));
      std::string value(trim(h.substr(colon + 1)));
      // A value that is not a number reads as 0, so such a request is taken to have no body.
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "connection" && lower(value) == "close") keep_alive = false;
      if (name == "expect" && lower(value) == "100-continue") expect_continue = true;
      // Any transfer-encoding is treated as chunked, and chunked request bodies are refused with
      // 411.
      if (name == "transfer-encoding") chunked_request = true;
      rec.headers.emplace_back(std::move(name), std::move(value));
    }
    in.erase(0, end + 4);
    if (chunked_request || length > kMaxBody) {
      conn->write_all("HTTP/1.1 411 Length Required\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return finish();
    }
    // 100 Continue is sent only when the body has not already arrived with the head.
    if (expect_continue && in.size() < length && !conn->write_all("HTTP/1.1 100 Continue\r\n\r\n")) return finish();
    while (in.size() < length) {
      long got = conn->read_some(buf, sizeof buf);
      if (got <= 0) return finish();
      in.append(buf, static_cast<std::size_t>(got));
    }
    rec.body = in.substr(0, length);
    in.erase(0, length);

    // Counts the request as being handled until its reply is written.
    struct Active {
      Loopback* self = nullptr;
      ~Active() {
        if (self == nullptr) return;
        std::lock_guard lock(self->mutex_);
        --self->active_;
      }
    } active;
    Reply reply;
    std::string body;
    // Control requests go straight to the write below, with none of the reply actions.
    if (rec.target.starts_with("/_loopback/")) {
      body = control(rec.method, rec.target, rec.body, reply.status);
      reply.headers.emplace_back("content-type", "application/json");
    } else {
      // Any POST whose target ends in /ostrivel counts, so a base path in front of it still
      // reaches the scripted replies.
      bool ostrivel = rec.method == "POST" && (rec.target == "/ostrivel" || rec.target.ends_with("/ostrivel"));
      if (ostrivel)
        reply = next_reply();
      else
        reply.status = 404;
      // The body is copied because `rec` is moved into the record list next.
      std::string request_body = rec.body;
      {
        std::lock_guard lock(mutex_);
        recorded_.push_back(std::move(rec));
        // `busiest_` is the peak number of requests handled at once since construction or the last
        // clear.
        busiest_ = std::max(busiest_, ++active_);
      }
      active.self = this;
      changed_.notify_all();
      if (reply.gather > 1) {
        std::unique_lock lock(mutex_);
        // With gather 3, each of three concurrent requests waits until three are in flight, then
        // all are answered. Because the peak is used, a level already reached earlier lets the
        // wait pass at once. `gather_wait` bounds the wait.
        changed_.wait_for(lock, reply.gather_wait, [&] { return stopping_ || busiest_ >= reply.gather; });
      }
      if (reply.delay.count() > 0) sleep_for(reply.delay);
      if (stopping_) return finish();
      switch (reply.action) {
        case Action::Close:
          return finish();
        case Action::Reset:
          linger0 = true;
          return finish();
        case Action::Hang:
          // Hang reads and discards until the peer closes or shutdown begins, polling every 20 ms
          // so the stop flag is seen.
          while (!stopping_) {
            pollfd p{conn->fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
              if (conn->read_some(buf, sizeof buf) <= 0) break;
            }
          }
          return finish();
        case Action::Reply:
        // Cut writes a normal head and is cut short only when the body is written.
        case Action::Cut:
          break;
      }
      // An explicit body wins. Otherwise an error status without a body gets a detail naming the
      // status: 503 gives {"detail":"loopback status 503"}.
      if (reply.body) {
        body = *reply.body;
      } else if (ostrivel && reply.status / 100 != 2) {
        body = fmt::format(R"({{"detail":"loopback status {}"}})", reply.status);
      } else if (ostrivel) {
        std::vector<Rule> rules;
        {
          std::lock_guard lock(mutex_);
          rules = rules_;
        }
        auto generated = ostrivel_reply(request_body, rules, reply);
        if (generated) {
          body = std::move(*generated);
        } else if (reply.status == 200) {
          reply.status = 400;
          body = R"({"detail":{"error_type":"invalid_request"}})";
        }
      }
      // Pads with spaces, which leaves a JSON body valid while making it a chosen size.
      if (reply.pad_to && body.size() < *reply.pad_to) body.append(*reply.pad_to - body.size(), ' ');
      // A content-type header the reply already carries, in any case, is kept and not added twice.
      bool has_type = std::any_of(reply.headers.begin(), reply.headers.end(),
                                  [](const auto& h) { return lower(h.first) == "content-type"; });
      if (!has_type) reply.headers.emplace_back("content-type", "application/json");
    }

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    // A client that asked to close gets that echoed, and the loop below ends after this reply.
    if (!keep_alive) out += "connection: close\r\n";
    // A cut reply announces the whole body and ends the connection halfway through it.
    const bool cut = reply.action == Action::Cut;
    // A 100-byte body is announced with its full length, but only 50 bytes are sent before the
    // connection closes.
    const std::size_t sent = cut ? body.size() / 2 : body.size();
    if (reply.chunked) {
      out += "transfer-encoding: chunked\r\n\r\n";
      if (!conn->write_all(out)) return finish();
      constexpr std::size_t kChunk = 16384;
      // Each chunk is at most 16 KiB, preceded by its size in hex.
      for (std::size_t at = 0; at < sent; at += kChunk) {
        std::string_view piece = std::string_view(body).substr(at, std::min(kChunk, sent - at));
        if (!conn->write_all(fmt::format("{:x}\r\n", piece.size())) || !conn->write_all(piece) ||
            !conn->write_all("\r\n"))
          return finish();
      }
      // A cut chunked reply omits the terminating zero chunk, so the client sees the stream end
      // mid-body.
      if (cut) return finish();
      if (!conn->write_all("0\r\n\r\n")) return finish();
    } else {
      // The length always announces the whole body, even when a cut sends only part of it.
      out += fmt::format("content-length: {}\r\n\r\n", body.size());
      out.append(body, 0, sent);
      if (!conn->write_all(out) || cut) return finish();
    }
    // On keep-alive the loop goes on to the next request, starting from any bytes already in
    // `pending`.
    if (!keep_alive) return finish();
  }
}

}  // namespace corvantis::testing
