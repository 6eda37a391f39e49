/*
 * Connects present to recognition::each_named. present calls the lambda with the texts and the
 * options. The lambda runs one recognize call per text, then passes the named lists to aligned,
 * which places them back at their rows. The frame form borrows the engine and rules. The column
 * form owns them and drops them as soon as the calls end.
 */
#include "frame/recognized.hpp"

#include <utility>

#include "core/failure.hpp"
#include "frame/recognition.hpp"

namespace corvantis::binding::frame::nullable {

Result<result::Completed<NamedRows>> recognized_frame(Rows rows, api::options::CallOptions options,
                                                      const api::engine::Engine& engine,
                                                      const api::recognize::Recognize& rules,
                                                      std::optional<Instant> deadline) {
  return present(rows, std::move(options),
                 [&](Texts texts, api::options::CallOptions with) -> Result<result::Completed<NamedRows>> {
                   auto named = recognition::each_named(engine, rules, texts, with, deadline);
                   // A failed run is passed on through core::failure before aligned runs, so
                   // nothing is placed back when a text fails.
                   if (!named) return core::failure(std::move(named));
                   return aligned(rows, std::move(*named));
                 });
}

Result<result::Completed<NamedRows>> recognized_column(Rows rows, api::options::CallOptions options,
                                                       api::engine::Engine engine, api::recognize::Recognize rules,
                                                       std::optional<Instant> deadline) {
  return present(rows, std::move(options),
                 [&](Texts texts, api::options::CallOptions with) -> Result<result::Completed<NamedRows>> {
                   // Moving the engine and rules into locals of an immediately invoked lambda
                   // destroys them when that lambda returns. That happens before aligned runs, not
                   // when recognized_column itself returns.
                   auto named = [&] {
                     // Released as soon as the recognize calls return.
                     const api::engine::Engine owned_engine = std::move(engine);
                     const api::recognize::Recognize owned_rules = std::move(rules);
                     return recognition::each_named(owned_engine, owned_rules, texts, with, deadline);
                   }();
                   if (!named) return core::failure(std::move(named));
                   return aligned(rows, std::move(*named));
                 });
}

}  // namespace corvantis::binding::frame::nullable
