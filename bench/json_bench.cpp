// Parse and write throughput of the JSON value against RapidJSON (DOM parse with full-precision
// numbers, and its Writer), and of the pull reader against RapidJSON's SAX reader (every event,
// full-precision numbers), on (a) a 1 MB backend reply of many small answers with doubles and
// (b) a set of small question files. For the reply, also the typed reading of a reply body
// (over the pull reader) against the same SAX pass. Prints reference/our time ratios.
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/adapters/ostrivel/response.hpp"
#include "core/json.hpp"

using corvantis::core::json::Json;
namespace json = corvantis::core::json;

namespace {

// Appends answers q1, q2, ... until the text reaches target bytes, so it ends slightly past it. q
// % 3 picks the shape: 0 one double, 1 five named probabilities and a confidence, 2 four
// integer-keyed probabilities. The fixed seed 7 gives the same bytes on every run.
std::string reply_document(std::size_t target) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const char* const colours[] = {"red", "green", "blue", "amber", "violet"};
  std::string s = R"({"model":"ozm-1.13.0","answers":{)";
  for (int q = 1; s.size() < target; ++q) {
    if (q > 1) s += ',';
    s += "\"q" + std::to_string(q) + "\":";
    char buf[64];
    switch (q % 3) {
      case 0:
        // %.17g writes enough digits to round-trip a double, so the full-precision parsers convert
        // long numbers.
        std::snprintf(buf, sizeof buf, "%.17g", unit(rng));
        s += R"({"type":"noul","noul":)" + std::string(buf) + "}";
        break;
      case 1: {
        s += R"({"type":"choice","probabilities":{)";
        for (int i = 0; i < 5; ++i) {
          std::snprintf(buf, sizeof buf, "%s\"%s\":%.17g", i ? "," : "", colours[i], unit(rng) / 5);
          s += buf;
        }
        std::snprintf(buf, sizeof buf, "},\"confidence\":%.6g}", unit(rng));
        s += buf;
        break;
      }
      default: {
        s += R"({"type":"score","probabilities":{)";
        for (int i = 0; i < 4; ++i) {
          std::snprintf(buf, sizeof buf, "%s\"%d\":%.12g", i ? "," : "", i, unit(rng) / 4);
          s += buf;
        }
        s += "}}";
      }
    }
  }
  s += R"(},"usage":{"input_tokens":183742,"output_tokens":2211}})";
  return s;
}

// Cycles through four question texts: a count of 2000 gives 500 copies of each.
std::vector<std::string> question_files(std::size_t count) {
  std::vector<std::string> files;
  static const char* const bodies[] = {
      R"({"decide":"Does the review say the product arrived damaged?","true":"the parcel or the item was damaged","false":null,"on":"/review/text","threshold":0.65,"model":"ozm-1.13.0"})",
      R"({"choose":"Which department should handle this ticket?","options":{"billing":"invoices, refunds and payment failures","shipping":"delivery times, tracking and lost parcels","technical":"the app or the website does not work","other":null},"on":["/subject","/body"],"threshold":"0.4:0.6","profile":"support-small"})",
      R"({"tag":"Which topics does the article cover?","labels":["politics","economy","sport","science","culture","health","travel"],"threshold":0.5})",
      R"({"score":{"prompt":"How urgent is the request?","scale":"from 1 to 5"},"levels":{"calm":"no deadline","soon":"this week","urgent":"today","critical":"\u26a0 now"},"model":"ozm-1.13.0"})",
  };
  for (std::size_t i = 0; i < count; ++i) files.emplace_back(bodies[i % std::size(bodies)]);
  return files;
}

// The thread's processor time (user and system), so that other load on the machine counts less.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs f the given number of times and keeps the smallest processor time; the start at 1e300 is
// replaced by the first round.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

// Every timed loop adds its result here; a volatile store keeps the compiler from dropping work
// whose result is otherwise unused.
volatile std::size_t sink = 0;

// RapidJSON's SAX side: counts every event, as a pull reader's caller sees each one.
struct Counting : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counting> {
  std::size_t events = 0;
  bool Default() {
    ++events;
    return true;
  }
};

// Every event of the document through the pull reader; the number of events.
std::size_t pulled_events(const std::string& d) {
  json::Reader reader(d);
  std::size_t events = 0;
  while (true) {
    auto event = reader.next();
    if (!event) std::abort();
    if (*event == json::Event::End) return events;
    ++events;
  }
}

std::size_t sax_events(const std::string& d) {
  Counting counting;
  rapidjson::Reader reader;
  rapidjson::StringStream stream(d.c_str());
  // The same full-precision flag as the DOM parse, so both sides convert numbers alike.
  if (reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, counting).IsError()) std::abort();
  return counting.events;
}

void run(const char* name, const std::vector<std::string>& docs, int repeat) {
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();

  const double ours_parse = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& d : docs) {
        auto v = Json::parse(d);
        if (!v) std::abort();
        sink = sink + v->is_object();
      }
  });
  const double ref_parse = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& d : docs) {
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseFullPrecisionFlag>(d.data(), d.size());
        if (doc.HasParseError()) std::abort();
        sink = sink + doc.IsObject();
      }
  });

  // Values and documents are parsed once outside the timing, so the write timings cover writing
  // alone.
  std::vector<Json> ours;
  std::vector<rapidjson::Document> refs(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ours.push_back(*Json::parse(docs[i]));
    refs[i].Parse<rapidjson::kParseFullPrecisionFlag>(docs[i].data(), docs[i].size());
  }
  const double ours_write = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& v : ours) {
        std::string out;
        v.write(out);
        sink = sink + out.size();
      }
  });
  const double ref_write = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& d : refs) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        sink = sink + buffer.GetSize();
      }
  });

  const double ours_pull = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& d : docs) sink = sink + pulled_events(d);
  });
  const double ref_sax = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k)
      for (const auto& d : docs) sink = sink + sax_events(d);
  });
  // Outside the timing, checks that the pull reader and the SAX pass count the same events in each
  // document, so both sides did the same work; a mismatch aborts.
  for (const auto& d : docs) {
    if (pulled_events(d) != sax_events(d)) std::abort();
  }

  // Megabytes handled per timed round: the bytes times repeat over 1e6. Each ratio is the
  // reference time over ours, so above 1 means ours is faster.
  const double mb = static_cast<double>(bytes) * repeat / 1e6;
  std::printf("%s (%zu documents, %.2f MB per round)\n", name, docs.size(), static_cast<double>(bytes) / 1e6);
  std::printf("  parse (value): ours %7.1f MB/s, rapidjson %7.1f MB/s, ratio %.2f\n", mb / ours_parse, mb / ref_parse,
              ref_parse / ours_parse);
  std::printf("  write: ours %7.1f MB/s, rapidjson %7.1f MB/s, ratio %.2f\n", mb / ours_write, mb / ref_write,
              ref_write / ours_write);
  std::printf("  pull reader, every event: ours %7.1f MB/s, rapidjson SAX %7.1f MB/s, ratio %.2f\n", mb / ours_pull,
              mb / ref_sax, ref_sax / ours_pull);
}

// The typed reading of a reply body against RapidJSON's SAX pass over the same body.
void reply_reading(const std::string& body, int repeat) {
  namespace response = corvantis::core::adapters::ostrivel::response;
  // An untimed read first checks that the body reads and holds answers, since the timed loop
  // dereferences the result unchecked.
  const auto read = response::read(body);
  if (!read || read->answers.empty()) std::abort();
  const double ours = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k) sink = sink + response::read(body)->answers.size();
  });
  const double ref = best_seconds(7, [&] {
    for (int k = 0; k < repeat; ++k) sink = sink + sax_events(body);
  });
  const double mb = static_cast<double>(body.size()) * repeat / 1e6;
  std::printf("  reply reading (%zu answers): ours %7.1f MB/s, rapidjson SAX %7.1f MB/s, ratio %.2f\n",
              read->answers.size(), mb / ours, mb / ref, ref / ours);
}

}  // namespace

int main() {
  // A target of 1 << 20, that is 1,048,576 bytes.
  const std::string reply = reply_document(1 << 20);
  run("backend reply", {reply}, 5);
  reply_reading(reply, 5);
  // 2000 small files, each parsed five times per round.
  run("question files", question_files(2000), 5);
  return 0;
}
