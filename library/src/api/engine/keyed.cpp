// The single-document call: one decide-family question about one text, run through the request
// pipeline on the calling thread with the decide asker and a host that holds the one record.
#include <utility>
#include <vector>

#include "api/bulk.hpp"
#include "api/engine.hpp"
#include "core/failure.hpp"
#include "engine/facade/ask_all.hpp"
#include "engine/pipeline/host.hpp"

namespace corvantis::api::engine {

namespace pipeline = corvantis::engine::pipeline;

std::expected<results::call::Call<asking::Member>, error::Error> Engine::keyed(
    const question::Question& question, std::string_view text, const options::CallOptions& options) const {
  // Context options the single-document call cannot honour are refused before any other check.
  if (auto refused = options.without_context(messages::kSingleDocument); !refused) {
    return core::failure(std::move(refused));
  }
  // The text is checked before an engine is obtained or a call begins.
  if (auto checked = evidence(text); !checked) return core::failure(std::move(checked));
  auto answering = asking(question);
  if (!answering) return core::failure(std::move(answering));
  auto stop = options::Stop::begin(options);
  if (!stop) return core::failure(std::move(stop));
  // The call is priced with the engine's price before it runs.
  stop->price(price());

  const std::shared_ptr<const facade::Engine> engine = std::move(*answering);
  asking::Decisions asker(*engine, question, std::nullopt);
  // The one record carries index 0, the same index the judgment uses below.
  std::vector<asking::Text> records{asking::Text{std::string(text), 0}};
  const options::Stop& call = *stop;
  return call.run_call([&](const corvantis::engine::Cancel& cancel) -> std::expected<asking::Member, error::Error> {
    pipeline::Cell<asking::Decisions> cell;
    facade::AskOptions ask_options;
    ask_options.cap = true;
    auto ran = engine->ask_all(
        asker, ask_options,
        pipeline::eager<asking::Decisions>(std::move(records), pipeline::SingleStep<asking::Decisions>(cell)), cancel);
    if (!ran) return std::unexpected(error::Error(std::move(ran.error())));
    auto row = pipeline::single_row<asking::Decisions>(std::move(cell));
    if (!row) return std::unexpected(error::Error(std::move(row.error())));
    // Judged at index 0 against the backend's url; the member keeps the row's request count.
    auto judgment = bulk::judged(call, question, engine->backend.url.text(), 0, *row);
    if (!judgment) return core::failure(std::move(judgment));
    return asking::Member{std::move(*judgment), (*row)->requests};
  });
}

}  // namespace corvantis::api::engine
