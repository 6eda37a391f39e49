// The pipeline entry of every call that asks, one record or many: gathers what the call needs
// from the engine (the per-process state, the answer store, the model JSON, the packing limits,
// the store's write probe, the sending context and the event channel), makes the call's host, and
// runs the worker pool with the call coordinator on the calling thread. Rows leave through the
// host.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"
#include "core/pack.hpp"
#include "core/pack/packer.hpp"
#include "engine/cancel.hpp"
#include "engine/error.hpp"
#include "engine/facade/facade.hpp"
#include "engine/fork_safe.hpp"
#include "engine/pipeline.hpp"
#include "engine/pipeline/host.hpp"
#include "engine/pipeline/run.hpp"
#include "engine/pipeline/send.hpp"
#include "engine/workers.hpp"

namespace corvantis::engine::facade {

namespace messages {
inline constexpr std::string_view kModelUnwritable = "a model could not be written as JSON";
}  // namespace messages

// What a host maker must be: called once with the call's port, it gives the call's host.
template <class Maker, class A>
concept HostMaker = pipeline::Asker<A> && std::invocable<Maker&, pipeline::PortOf<A>> &&
                    pipeline::Host<std::invoke_result_t<Maker&, pipeline::PortOf<A>>, A>;

// Runs a call over the engine: the host maker is called once with the call's port, then
// `state.width` workers send the coordinator's requests while the coordinator runs on this
// thread, until the input has ended (or the host stopped the call) and nothing is in flight.
// Fails before any worker starts (the per-process state, the store, the model JSON), or with the
// record side's fault that ended the coordinator at once (`Run::drive`); otherwise, once the
// workers run, every failure reaches the host as a row.
template <class A, class Maker>
std::expected<void, error::Error> Engine::ask_all(A& asker, const AskOptions& options, Maker&& make_host,
                                                  const Cancel& cancel) const {
  static_assert(pipeline::Asker<A>, "a call's asker turns records into asks and answers into rows");
  static_assert(HostMaker<Maker, A>, "a host maker takes the call's port and gives the call's host");
  using Ev = pipeline::EventOf<A>;
  auto state = this->state(cancel);
  if (!state) return core::failure(std::move(state));
  const std::shared_ptr<const State> shared = std::move(*state);
  auto store = this->store(*shared);
  if (!store) return core::failure(std::move(store));
  auto model = core::pack::model_json(backend.model.text());
  if (!model) return std::unexpected(error::Error(error::Defect{messages::kModelUnwritable}));
  core::pack::packer::Limits limits = pack_limits(options);
  pipeline::run::RunOptions run_options = pipeline::run::options(shared->width, limits.records_per_request);
  run_options.keep_going = options.keep_going;
  const pipeline::send::Sender sender(*this, *shared, *model, options, *store ? (*store)->probe() : std::nullopt);

  auto [events, receiver] = fork_safe::channel<Ev>();
  auto host = std::invoke(make_host, pipeline::PortOf<A>(events));
  return workers::scoped<Ev>(shared->width, std::move(events), sender, cancel, [&](auto& jobs) {
    pipeline::run::Run<A> run(asker, pipeline::run::Call{backend.url.text(), backend.model.text()}, std::move(*store),
                              typename pipeline::run::Run<A>::Packer(std::move(limits), std::move(*model)), run_options,
                              shared->counters, storage.count_cached);
    return std::move(run).drive(host, receiver, jobs, cancel);
  });
}

}  // namespace corvantis::engine::facade
