// The loopback backend: a real HTTP/1.1 server on 127.0.0.1, plain or TLS, that plays an
// `ostrivel` backend for end-to-end tests and records every request it receives.
//
// Serving. It listens on a free port of 127.0.0.1 and keeps connections alive (HTTP/1.1). A POST
// to any path ending in "/ostrivel" is answered by the next scripted reply, or by the default
// reply when the script is used up. A generated reply answers every wire question of the
// request with a valid answer of the question's type:
//   noul    {"type":"noul","noul":P}                      P = 0.75 unless a rule says otherwise
//   choice  {"type":"choice","probabilities":{...},"confidence":0.9}
//           the first option (or the rule's) gets 0.7, the others share 0.3 (one option: 1)
//   score   {"type":"score","probabilities":{"0":...}}   the middle level (or the rule's) gets
//           0.7, the others share 0.3
// with "model" echoing the request's model and "usage" {"input_tokens": body bytes / 4 + 1,
// "output_tokens": number of questions}. Other statuses get {"detail":"loopback status N"}
// unless a body is scripted. A request that is not an `ostrivel` request gets
// status 400 with {"detail":{"error_type":"invalid_request"}}. Other paths get 404.
//
// Rules pick answers by text: the first rule whose `contains` occurs in the question's
// instructions (the string, or the compact JSON of a non-string), in the request's state (the
// string, or its compact JSON), or in either, answers with its `noul`, `choice` (an option
// name), `score` (a level position) or verbatim `answer` (raw JSON), when it has one for the
// question's type.
//
// Script, as JSON (the C++ `script`, the program's --script file and the control endpoint):
//   {"replies":[REPLY...], "default":REPLY, "rules":[RULE...]}   every member optional
//   REPLY: {"status":503, "headers":{"retry-after":"2"} or [["name","value"],...],
//           "delay_ms":100, "gather":4, "gather_ms":10000,
//           "body":"raw text in place of the generated reply",
//           "pad_to":N (spaces appended up to N bytes), "chunked":true,
//           "action":"reply"|"close"|"reset"|"hang"|"cut",
//           "drop":["q2"] (answers left out), "extra":{"q9":{...}} (answers added),
//           "model":"m", "usage":null (left out) or {"input_tokens":1,"output_tokens":2},
//           "times":4 (the entry serves that many requests)}
//   RULE:  {"contains":"billing", "where":"question"|"state"|"either",
//           "noul":0.9, "choice":"red", "score":2, "answer":{...}}
// Actions: "close" closes the connection after reading the request (no reply); "reset" resets
// it (RST) after reading the request; "hang" never answers and waits for the client to leave;
// "cut" sends the head and the first half of the body, then closes the connection.
// A delay comes before the action. "gather" holds the request, before its delay, until that many
// requests have been handled at one time since the last clear (this one included), or until
// "gather_ms" (default 10000) have passed: a client that sends one request at a time gets each
// reply only after that wait, one that sends side by side gets them at once.
//
// Control endpoint (never recorded), on the same port and protocol:
//   POST /_loopback/script    body: a script; replaces script and rules
//   POST /_loopback/push      body: a REPLY or an array of them; appended to the script
//   POST /_loopback/clear     forgets the script, the rules and the recorded requests
//   GET  /_loopback/requests  [{"method","target","headers":[[name,value]...],"body",
//                               "connection","at_ms"}...]  header names in lower case
//   GET  /_loopback/count     {"count":N,"connections":N,"busiest":N}  busiest: the most
//                               requests handled at one time since the last clear
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::testing {

enum class Action { Reply, Close, Reset, Hang, Cut };

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::size_t gather = 0;                        // hold until this many requests were handled at once
  std::chrono::milliseconds gather_wait{10000};  // the longest a gather holds
  std::optional<std::string> body;               // raw body in place of the generated reply
  std::optional<std::size_t> pad_to;             // pad the body with spaces up to this many bytes
  bool chunked = false;                          // send the body in chunked transfer coding
  Action action = Action::Reply;
  std::vector<std::string> drop;                                  // wire names left out of a generated reply
  std::string extra;                                              // raw JSON members added to "answers": "\"q9\":{...}"
  std::optional<std::string> model;                               // model named in place of the request's
  bool usage = true;                                              // false: the reply carries no usage
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;  // usage in place of the default
  std::size_t times = 1;                                          // how many requests this entry serves
};

struct Rule {
  enum class Where { Question, State, Either };
  std::string contains;
  Where where = Where::Either;
  std::optional<double> noul;
  std::optional<std::string> choice;
  std::optional<std::size_t> score;
  std::optional<std::string> answer;  // raw answer JSON, used for every question type
};

struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::uint64_t connection = 0;              // the connection it came on, numbered from 1 in accept order
  std::chrono::steady_clock::time_point at;  // when its head had arrived

  // The value of the first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

// The generated reply to one `ostrivel` request body, or none when the body is not one.
std::optional<std::string> ostrivel_reply(std::string_view request, const std::vector<Rule>& rules, const Reply& reply);

class Loopback {
 public:
  struct Tls {
    std::filesystem::path cert;  // PEM certificate chain
    std::filesystem::path key;   // PEM private key
  };
  struct Options {
    std::optional<Tls> tls;
    std::uint16_t port = 0;  // 0: a free port
  };

  Loopback();
  explicit Loopback(Options options);
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base() const;
  // base() + "/ostrivel".
  std::string url() const;

  void push(Reply reply);
  void set_default(Reply reply);
  void add_rule(Rule rule);
  // Replaces script and rules from JSON; returns an error text, empty on success.
  std::string script(std::string_view json);
  // Forgets script, rules and recorded requests.
  void clear();

  std::vector<Recorded> requests() const;
  std::size_t count() const;
  std::uint64_t connections() const;
  // The most requests it was handling at one time (from a head's arrival to the end of its reply)
  // since it started or was last cleared.
  std::size_t busiest() const;
  // Waits until at least n requests were recorded; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  Reply next_reply();
  std::string control(std::string_view method, std::string_view target, std::string_view body, int& status);

  struct SslCtx;
  std::unique_ptr<SslCtx> ssl_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> replies_;
  Reply default_;
  std::vector<Rule> rules_;
  std::vector<Recorded> recorded_;
  std::uint64_t connections_ = 0;
  std::size_t active_ = 0;
  std::size_t busiest_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
};

}  // namespace corvantis::testing
