/*
 * Picks the backend, model, pacing and API key for a new engine from the builder's fields. choose
 * walks three levels in order and stops at the first whose name or address is set. A name is
 * looked up among the configured entries, and the entry gives the url, model, pacing and key
 * variables; otherwise the address is resolved alone, with pacing borrowed from a matching
 * configured entry. A named entry is refused when its key variables belong to one built-in backend
 * but the resolved host is another built-in's host. The key is the first candidate variable found
 * in the captured key map.
 */
#include "api/engine/choice.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/settings/environment.hpp"
#include "config.hpp"
#include "core/backend/named.hpp"
#include "core/failure.hpp"
#include "core/unicode.hpp"

namespace corvantis::api::engine::choice {

namespace {

namespace named = core::backend::named;
using core::backend::Backend;
using core::backend::BackendError;

// One level of the choice: a backend name and an address, either or both absent.
struct Level {
  // Pointers into the fields and a local that choose reads; a Level must not outlive them.
  const std::optional<std::string>* name;
  const std::optional<std::string>* address;

  // Either part set is enough, so a level holding only an address still ends the search.
  bool decides() const { return name->has_value() || address->has_value(); }
};

// The view borrows the held text and is valid only while that optional lives unchanged.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::unexpected<error::Error> refused(BackendError fault) {
  return std::unexpected(error::Error::refused(std::move(fault)));
}

// The built-in backend whose key variables hold `variable`, as its fixed name.
std::optional<std::string_view> built_in_owner(std::string_view variable) {
  // Built-ins are scanned in order and the first whose key variables list the variable is
  // returned, so a variable shared by two built-ins reports only the first.
  for (std::string_view name : named::kBuiltInNames) {
    const auto entry = named::Named::built_in(name);
    if (std::ranges::find(entry->key_env, variable) != entry->key_env.end()) return name;
  }
  return std::nullopt;
}

// The comparable host of a built-in backend's own address; none when it is not resolved, is a
// loopback address or has no host.
std::optional<std::string> hosted_at(std::string_view name) {
  const auto entry = named::Named::built_in(name);
  auto resolved = Backend::resolve(entry->url, std::nullopt, entry->model);
  // A failed resolution and a loopback address both give none, so such a built-in never matches a
  // chosen host.
  if (!resolved || resolved->is_loopback()) return std::nullopt;
  auto host = resolved->host();
  if (!host) return std::nullopt;
  // Normalized with the same comparable that keys_stay_home applies to the chosen host, so the two
  // compare as plain strings.
  return named::comparable(*host);
}

// A built-in backend's key must never reach another built-in backend's host.
std::expected<void, error::Error> keys_stay_home(const named::Named& entry, const Backend& backend) {
  const auto host = backend.host();
  // An address without a host has nowhere to carry the key, so it passes.
  if (!host) return {};
  const std::string chosen = named::comparable(*host);
  for (const std::string& variable : entry.key_env) {
    const auto owner = built_in_owner(variable);
    if (!owner) continue;
    for (std::string_view other : named::kBuiltInNames) {
      // The owner is skipped: a built-in's key reaching its own host is allowed.
      if (other == *owner) continue;
      // Example: an entry listing a variable owned by built-in A that resolves to built-in B's
      // host is refused, naming the entry, the variable, A and B.
      if (hosted_at(other) == chosen) return refused(BackendError::key_crossing(entry.name, variable, *owner, other));
    }
  }
  return {};
}

// The requests per minute of an address chosen without a name: those of the first configured
// entry that resolves, with the chosen model, to exactly that address; 0 when none does.
std::uint32_t rate_of(const Backend& backend, std::span<const named::Named> entries) {
  for (const named::Named& entry : entries) {
    // Each entry's url is resolved with the chosen model so only the urls decide; the first match
    // wins and later duplicates are ignored.
    auto resolved = Backend::resolve(entry.url, std::nullopt, backend.model.text());
    if (resolved && resolved->url == backend.url) return entry.requests_per_minute;
  }
  return 0;
}

}  // namespace

std::shared_ptr<const corvantis::engine::facade::KeySource> Chosen::key_source() const {
  return std::make_shared<const corvantis::engine::facade::KeySource>(settings::backend::KeySource(key_variable, key));
}

std::expected<Chosen, error::Error> choose(const settings::Fields& fields) {
  const settings::backend::Captured& captured = fields.captured;
  // Always empty, so the explicit level can only give an address; it lives through the call
  // because a level points at it.
  const std::optional<std::string> no_name;
  // Array order is priority: explicit settings, then environment, then configuration file.
  const Level levels[] = {
      {&no_name, &fields.base_url},
      {&captured.env_backend, &captured.env_base_url},
      {&captured.config_backend, &captured.config_url},
  };
  const Level* level = nullptr;
  for (const Level& each : levels) {
    if (each.decides()) {
      level = &each;
      break;
    }
  }
  // With no deciding level the address stays empty and the name branch is skipped, so resolution
  // gets a null address.
  const std::optional<std::string_view> address = level != nullptr ? view(*level->address) : std::nullopt;

  std::optional<named::Named> entry;
  if (level != nullptr && level->name->has_value()) {
    // An unknown or badly shaped name is refused here, before anything is resolved.
    auto found = named::find(**level->name, captured.entries);
    if (!found) return refused(std::move(found.error()));
    entry = std::move(*found);
  }

  std::optional<Backend> backend;
  std::vector<std::string_view> candidates;
  if (entry) {
    // An explicit model overrides the entry's own, and an address given at the same level
    // overrides the entry's url.
    const std::string_view model = fields.model ? std::string_view(fields.model->text()) : entry->model;
    auto resolved = Backend::resolve(address ? *address : std::string_view(entry->url), std::nullopt, model);
    if (!resolved) return refused(std::move(resolved.error()));
    // Pacing and the local flag come from the entry, not from resolution.
    resolved->requests_per_minute = entry->requests_per_minute;
    resolved->local = entry->local;
    // Checked after resolution so the host compared is the one actually chosen, including an
    // address that replaced the entry's url.
    if (auto kept = keys_stay_home(*entry, *resolved); !kept) return core::failure(std::move(kept));
    backend = std::move(*resolved);
    candidates.assign(entry->key_env.begin(), entry->key_env.end());
  } else {
    // Model precedence without a name: the explicit field, then the configuration file's model,
    // then config::kCheckModel.
    const std::string_view model = fields.model            ? std::string_view(fields.model->text())
                                   : captured.config_model ? std::string_view(captured.config_model->text())
                                                           : config::kCheckModel;
    auto resolved = Backend::resolve(address, std::nullopt, model);
    if (!resolved) return refused(std::move(resolved.error()));
    resolved->requests_per_minute = rate_of(*resolved, captured.entries);
    resolved->local = false;
    backend = std::move(*resolved);
    // Only the generic key variable is a candidate for an unnamed address.
    candidates.push_back(settings::environment::kApiKey);
  }

  Chosen chosen{.backend = std::move(*backend), .key_variable = {}, .key = nullptr};
  // An entry listing no key variables is reported under kApiKey, but with no candidates no key is
  // looked up and the key stays null.
  chosen.key_variable = std::string(candidates.empty() ? settings::environment::kApiKey : candidates.front());
  // The first candidate present in the map wins, while key_variable stays the first candidate even
  // when a later one supplied the key.
  for (std::string_view candidate : candidates) {
    if (auto found = captured.key_map.find(candidate); found != captured.key_map.end()) {
      chosen.key = found->second;
      break;
    }
  }

  // Blank keys skip the search, so only a key with visible characters can trigger the refusal.
  if (chosen.key && !core::unicode::is_blank(*chosen.key) &&
      chosen.backend.url.text().find(*chosen.key) != std::string::npos) {
    return std::unexpected(error::Error::usage(std::string(messages::kKeyInAddress)));
  }
  return chosen;
}

}  // namespace corvantis::api::engine::choice
