/*
 * Finds a backend by name, searching configured entries before the built-in ones, and supplies the
 * name rule, the list of built-in names for messages and a comparable form of a host. comparable
 * decodes percent escapes, lowers ASCII letters and drops trailing dots, so differently written
 * hosts can be matched against each other. rate_overrides picks out configured entries that only
 * change a built-in backend's rate.
 */
#include "core/backend/named.hpp"

#include "core/hex.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::backend::named {

// Builds an entry with exactly one key variable; the other fields keep Named's defaults.
Named Named::make(std::string name, std::string url, std::string key_variable, std::string model) {
  Named entry;
  entry.name = std::move(name);
  entry.url = std::move(url);
  entry.key_env.push_back(std::move(key_variable));
  entry.model = std::move(model);
  return entry;
}

// Builds a new entry on every call, so each caller gets its own copy.
std::optional<Named> Named::built_in(std::string_view name) {
  if (name == "liquid") {
    return Named{"liquid", std::string(kLiquidAddress), {"LIQUIDAI_API_KEY", "LIQUID_API_KEY"}, "d1:free", 0, false};
  }
  if (name == "ollama") {
    return Named{"ollama", std::string(kOllamaAddress), {"OLLAMA_API_KEY"}, "brevlo", 0, true};
  }
  if (name == "quandrel") {
    return Named{"quandrel", std::string(kQuandrelAddress), {"QUANDREL_API_KEY"}, "ozm-1.13.0", 0, false};
  }
  return std::nullopt;
}

bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string comparable(std::string_view host) {
  std::string decoded;
  decoded.reserve(host.size());
  for (std::size_t i = 0; i < host.size(); ++i) {
    // Escapes are decoded before letters are lowered, so `Ex%41mple.COM.` becomes `example.com`.
    if (host[i] == '%' && i + 2 < host.size() && hex::value(host[i + 1]) >= 0 && hex::value(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex::value(host[i + 1]) * 16 + hex::value(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t at = 0; at < decoded.size();) {
    unicode::Decoded d = unicode::decode(decoded, at);
    // Only ASCII letters are lowered; every other code point is re-encoded as decoded.
    if (d.c >= 'A' && d.c <= 'Z') d.c += 'a' - 'A';
    unicode::append_utf8(out, d.c);
    at += d.length;
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::expected<Named, BackendError> find(std::string_view name, std::span<const Named> configured) {
  if (!is_name(name)) return std::unexpected(BackendError::of(BackendError::Kind::Name));
  for (const Named& entry : configured) {
    // Configured entries are searched first, so one with a built-in's name shadows it, and the
    // first of any duplicates wins.
    if (entry.name == name) return entry;
  }
  if (auto entry = Named::built_in(name)) return std::move(*entry);
  return std::unexpected(BackendError::unknown(std::string(name)));
}

std::string built_in_list() {
  std::string out;
  for (std::size_t i = 0; i < kBuiltInNames.size(); ++i) {
    // For three names this gives "`a`, `b` and `c`"; a single name stands alone.
    if (i > 0) out += i + 1 == kBuiltInNames.size() ? " and " : ", ";
    out += '`';
    out += kBuiltInNames[i];
    out += '`';
  }
  return out;
}

std::vector<Named> rate_overrides(std::span<const Named> configured) {
  std::vector<Named> out;
  for (const Named& entry : configured) {
    // Keeps only configured entries that share a built-in's name and set a nonzero rate.
    if (entry.requests_per_minute != 0 && Named::built_in(entry.name)) out.push_back(entry);
  }
  return out;
}

}  // namespace corvantis::core::backend::named
