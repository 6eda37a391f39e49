#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "core/backend.hpp"
#include "core/failure.hpp"
#include "core/file_read.hpp"
#include "core/price.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace corvantis::config {

namespace {

using core::backend::Backend;
using core::backend::named::Named;
using core::json::Event;
using core::json::Json;

// Folders ------------------------------------------------------------------------------------

// The value of a folder variable when it is usable: valid UTF-8, not blank, absolute as set.
std::optional<std::string_view> folder_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!core::unicode::is_utf8(text) || core::unicode::is_blank(text) || text.front() != '/') return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> folder(const char* first, std::string_view first_suffix,
                                            std::string_view home_suffix) {
  if (auto base = folder_variable(first)) return std::filesystem::path(*base) / first_suffix;
  if (auto home = folder_variable("HOME")) return std::filesystem::path(*home) / home_suffix;
  return std::nullopt;
}

// Reading ------------------------------------------------------------------------------------

std::unexpected<ConfigError> refuse(std::string_view message) { return std::unexpected(ConfigError{message}); }

// One top-level member as written: its name, the kind of its value, and the value itself
// (scalars) or its text (arrays and objects, read whole only when needed).
struct Written {
  std::string name;
  Event kind;
  Json scalar;
  std::string_view text;
};

// The top-level members in written order, repeated names included; nothing when the text
// is not one JSON object.
std::optional<std::vector<Written>> members_of(std::string_view text) {
  core::json::Reader reader(text);
  if (auto event = reader.peek(); !event || *event != Event::BeginObject) return std::nullopt;
  if (!reader.enter_object()) return std::nullopt;
  std::vector<Written> members;
  for (;;) {
    auto name = reader.next_member();
    if (!name) return std::nullopt;
    if (!*name) break;
    Written member{std::string(**name), Event::Null, {}, {}};
    auto kind = reader.peek();
    if (!kind) return std::nullopt;
    member.kind = *kind;
    if (member.kind == Event::BeginObject || member.kind == Event::BeginArray) {
      auto value = reader.skip_value();
      if (!value) return std::nullopt;
      member.text = *value;
    } else {
      auto value = reader.read_value();
      if (!value) return std::nullopt;
      member.scalar = std::move(*value);
    }
    members.push_back(std::move(member));
  }
  if (!reader.finish()) return std::nullopt;
  return members;
}

bool is_whole(const Json& value) {
  const core::json::Number* number = value.if_number();
  return number != nullptr && number->is_unsigned();
}

// The sentence of a member whose value has the wrong JSON form, or none.
std::optional<std::string_view> form_fault(const Written& member) {
  const std::string& name = member.name;
  Event kind = member.kind;
  bool null = kind == Event::Null;
  auto unless = [](bool ok, std::string_view sentence) { return ok ? std::nullopt : std::optional(sentence); };
  if (name == "backend") return unless(kind == Event::String || null, messages::kBackendType);
  if (name == "backends") return unless(kind == Event::BeginObject || null, messages::kBackendsType);
  if (name == "cache") return unless(kind == Event::Bool || null, messages::kCacheType);
  if (name == "cache_bytes") return unless(is_whole(member.scalar) || null, messages::kCacheBytes);
  if (name == "model") return unless(kind == Event::String || null, messages::kModelType);
  if (name == "schema") return unless(kind == Event::String, messages::kSchema);
  if (name == "url") return unless(kind == Event::String || null, messages::kUrlType);
  if (name == "usd_per_million_input" || name == "usd_per_million_output") {
    return unless(kind == Event::String, messages::kPrices);
  }
  return messages::kOtherField;
}

bool resolves(std::string_view address) { return Backend::resolve(address, std::nullopt, kCheckModel).has_value(); }

bool is_key_variable(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A request rate: a whole number from 1 to 60000.
std::optional<std::uint32_t> rate_of(const Json& value) {
  if (!is_whole(value)) return std::nullopt;
  std::uint64_t rate = value.if_number()->unsigned_value();
  if (rate < 1 || rate > 60'000) return std::nullopt;
  return static_cast<std::uint32_t>(rate);
}

// Members of a parsed object in ascending byte order of their names.
std::vector<const Json::Member*> sorted(const Json::Object& object) {
  std::vector<const Json::Member*> out;
  out.reserve(object.size());
  for (const Json::Member& member : object) out.push_back(&member);
  std::stable_sort(out.begin(), out.end(),
                   [](const Json::Member* a, const Json::Member* b) { return a->name < b->name; });
  return out;
}

std::expected<Named, ConfigError> entry_of(const std::string& name, const Json& value) {
  if (auto built_in = Named::built_in(name)) {
    const Json::Object* object = value.if_object();
    if (object == nullptr || object->size() != 1 || object->front().name != "requests_per_minute") {
      return refuse(messages::kBuiltInEntry);
    }
    auto rate = rate_of(object->front().value);
    if (!rate) return refuse(messages::kEntryRate);
    built_in->requests_per_minute = *rate;
    return std::move(*built_in);
  }
  if (!core::backend::named::is_name(name)) return refuse(messages::kEntryName);
  const Json::Object* object = value.if_object();
  if (object == nullptr) return refuse(messages::kEntryStrings);
  for (const Json::Member& member : *object) {
    if (member.name != "url" && member.name != "key_env" && member.name != "model" &&
        member.name != "requests_per_minute") {
      return refuse(messages::kEntryOnly);
    }
  }
  const std::string* fields[3] = {};
  const char* names[3] = {"url", "key_env", "model"};
  for (int i = 0; i < 3; ++i) {
    const Json* field = value.member(names[i]);
    if (field == nullptr) return refuse(messages::kEntryNeeds);
    fields[i] = field->if_string();
    if (fields[i] == nullptr) return refuse(messages::kEntryStrings);
  }
  const std::string& url = *fields[0];
  const std::string& key_env = *fields[1];
  const std::string& model = *fields[2];
  if (!resolves(url)) return refuse(messages::kEntryUrl);
  if (!is_key_variable(key_env)) return refuse(messages::kEntryKeyEnv);
  if (!core::text::ModelName::make(std::string_view(model))) return refuse(messages::kEntryModel);
  std::uint32_t rate = 0;
  if (const Json* given = value.member("requests_per_minute")) {
    auto checked = rate_of(*given);
    if (!checked) return refuse(messages::kEntryRate);
    rate = *checked;
  }
  Named entry = Named::make(name, url, key_env, model);
  entry.requests_per_minute = rate;
  return entry;
}

// Reads a whole file; no file at the path is no file. `private_file` tells whether the
// descriptor the bytes came from belongs to this user and is closed to writers other than its
// owner. A pipe, a device or a folder in the file's place is as unreadable as a file that
// cannot be opened, and none of them can hold the engine's construction.
struct FileText {
  std::string text;
  bool private_file = false;
};

std::expected<std::optional<FileText>, ConfigError> read_file(const std::filesystem::path& path) {
  auto file = core::file_read::read(path, SIZE_MAX);
  if (!file) {
    if (file.error() == core::file_read::Failure::Missing) return std::optional<FileText>();
    return std::unexpected(ConfigError{messages::kUnreadable, true});
  }
  const struct stat& status = file->status;
  const bool private_file = status.st_uid == ::geteuid() && (status.st_mode & S_IWOTH) == 0;
  return std::optional<FileText>(FileText{std::move(file->bytes), private_file});
}

}  // namespace

std::optional<std::filesystem::path> path() {
  return folder("XDG_CONFIG_HOME", "corvantis/config.json", ".config/corvantis/config.json");
}

std::optional<std::filesystem::path> cache_path() { return folder("XDG_CACHE_HOME", "corvantis", ".cache/corvantis"); }

std::optional<std::filesystem::path> usage_path() {
  return folder("XDG_STATE_HOME", "corvantis", ".local/state/corvantis");
}

std::expected<Config, ConfigError> Config::parse(std::string_view text, bool private_file) {
  // Member checks: one JSON object holding `schema`, each member's form in name order (the
  // last value of a repeated name), then no repeated names.
  auto written = members_of(text);
  if (!written) return refuse(messages::kNotClosedJson);
  std::vector<const Written*> last;  // the last value of each name, in name order
  for (const Written& member : *written) last.push_back(&member);
  std::stable_sort(last.begin(), last.end(), [](const Written* a, const Written* b) { return a->name < b->name; });
  bool repeated = false;
  {
    std::vector<const Written*> unique;
    for (const Written* member : last) {
      if (!unique.empty() && unique.back()->name == member->name) {
        unique.back() = member;
        repeated = true;
      } else {
        unique.push_back(member);
      }
    }
    last = std::move(unique);
  }
  auto find = [&last](std::string_view name) -> const Written* {
    for (const Written* member : last) {
      if (member->name == name) return member;
    }
    return nullptr;
  };
  if (find("schema") == nullptr) return refuse(messages::kSchema);
  for (const Written* member : last) {
    if (auto fault = form_fault(*member)) return refuse(*fault);
  }
  if (repeated) return refuse(messages::kNotClosedJson);

  Config config;
  auto string_of = [&find](std::string_view name) -> std::optional<std::string> {
    const Written* member = find(name);
    if (member == nullptr || member->kind == Event::Null) return std::nullopt;
    return *member->scalar.if_string();
  };
  config.schema = *string_of("schema");
  config.url = string_of("url");
  config.model = string_of("model");
  config.backend = string_of("backend");
  config.usd_per_million_input = string_of("usd_per_million_input");
  config.usd_per_million_output = string_of("usd_per_million_output");
  if (const Written* cache = find("cache"); cache != nullptr && cache->kind == Event::Bool) {
    config.cache = *cache->scalar.if_bool();
  }
  if (const Written* bytes = find("cache_bytes"); bytes != nullptr && bytes->kind == Event::Number) {
    config.cache_bytes = bytes->scalar.if_number()->unsigned_value();
  }
  if (const Written* backends = find("backends"); backends != nullptr && backends->kind == Event::BeginObject) {
    // Read whole: a name repeated inside the entries is no closed JSON either.
    auto value = Json::parse(backends->text);
    if (!value) return refuse(messages::kNotClosedJson);
    config.backends = std::move(*value);
  }

  // Value checks.
  if (config.schema != kSchemaName) return refuse(messages::kSchema);
  if (config.model && core::unicode::is_blank(*config.model)) return refuse(messages::kModelBlank);
  if (config.cache_bytes == 0u) return refuse(messages::kCacheBytes);
  if (config.url && !resolves(*config.url)) return refuse(messages::kUrl);

  // Prices come in pairs.
  bool has_input = find("usd_per_million_input") != nullptr;
  bool has_output = find("usd_per_million_output") != nullptr;
  if (has_input != has_output) return refuse(messages::kPricesBoth);
  if (has_input) {
    auto in = core::price::decimal_micro(*config.usd_per_million_input);
    auto out = core::price::decimal_micro(*config.usd_per_million_output);
    if (!in || !out) return refuse(messages::kPrices);
    config.prices = std::pair(*in, *out);
  }

  // Backend entries, in name order.
  if (config.backends) {
    for (const Json::Member* member : sorted(*config.backends->if_object())) {
      auto entry = entry_of(member->name, member->value);
      if (!entry) return core::failure(entry);
      config.entries.push_back(std::move(*entry));
    }
  }
  if (config.backend && !core::backend::named::find(*config.backend, config.entries)) {
    return refuse(messages::kBackendName);
  }

  // Entries that route keys are taken only from a file nobody else may change.
  if (!private_file && !config.entries.empty()) return refuse(messages::kNotPrivate);
  return config;
}

std::expected<Config, ConfigError> Config::read(const std::optional<std::filesystem::path>& path) {
  if (!path) return Config{};
  auto file = read_file(*path);
  if (!file) return core::failure(file);
  if (!*file) return Config{};
  return parse((*file)->text, (*file)->private_file);
}

}  // namespace corvantis::config
