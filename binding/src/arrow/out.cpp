/*
 * Turns write nodes into Arrow C data interface structures for a consumer. `lay_out_schema` and
 * `lay_out` put every structure, text, pointer table, buffer and import a tree needs into one keep
 * record. `hand_schema` and `emit` then share that keep among all its structures, one reference
 * each, and copy the root into the consumer's target. The keep is freed when the consumer has
 * released every structure. `export_stream` wraps a schema and a queue of batches in a stream
 * whose callbacks hand them out in queue order.
 */
#include "arrow/out.hpp"

#include <cstring>
#include <utility>

namespace corvantis::binding::arrow::out {

namespace {

template <class T>
using Shared = std::shared_ptr<T>;

// Where an empty buffer points: consumers may refuse a null address for a buffer that is present.
alignas(64) constinit const std::byte kEmpty[64]{};

// A NUL-terminated copy of the bytes, recorded in the keep.
const char* copy_text(const std::string& text, SchemaKeep& keep) {
  // Each copy sits in its own block, so the returned pointer stays valid as `keep.texts` grows and
  // when the keep is moved.
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  keep.texts.push_back(std::move(copy));
  return keep.texts.back().get();
}

// Gives the structure its own reference to the keep.
template <class Structure, class Record>
void own(Structure& structure, const Shared<Record>& keep, void (*release)(Structure*)) {
  // Every structure in a keep gets its own heap-held shared pointer, so the keep lives until the
  // last of them is released.
  structure.private_data = new Shared<Record>(keep);
  structure.release = release;
}

// Clears the structure's release and private data, then drops its reference to the keep (which
// may free the structure itself, so nothing of it is touched after).
template <class Record, class Structure>
void let_go(Structure* structure) {
  auto* const reference = static_cast<Shared<Record>*>(structure->private_data);
  structure->release = nullptr;
  structure->private_data = nullptr;
  // The reference goes last: if it is the final one, the keep is freed along with the structure it
  // holds.
  delete reference;
}

}  // namespace

ArrowSchema* lay_out_schema(const write::SchemaNode& node, SchemaKeep& keep) {
  keep.schemas.push_back(std::make_unique<ArrowSchema>());
  ArrowSchema* const schema = keep.schemas.back().get();
  schema->format = copy_text(node.format, keep);
  schema->name = node.name ? copy_text(*node.name, keep) : nullptr;
  if (node.metadata) {
    // The metadata is copied byte for byte, with no terminator added.
    auto blob = std::make_unique<char[]>(node.metadata->size());
    std::memcpy(blob.get(), node.metadata->data(), node.metadata->size());
    keep.texts.push_back(std::move(blob));
    schema->metadata = keep.texts.back().get();
  }
  schema->flags = node.flags;
  schema->n_children = static_cast<std::int64_t>(node.children.size());
  if (!node.children.empty()) {
    keep.child_tables.push_back(std::make_unique<ArrowSchema*[]>(node.children.size()));
    ArrowSchema** const table = keep.child_tables.back().get();
    // Children are laid out after their parent, so `keep.schemas` lists a tree parent first. For
    // example, a struct with two fields gives the root, then field 0, then field 1.
    for (std::size_t i = 0; i < node.children.size(); ++i) table[i] = lay_out_schema(node.children[i], keep);
    schema->children = table;
  }
  if (node.dictionary) schema->dictionary = lay_out_schema(*node.dictionary, keep);
  return schema;
}

ArrowArray* lay_out(write::ArrayNode&& node, Keep& keep) {
  keep.arrays.push_back(std::make_unique<ArrowArray>());
  ArrowArray* const array = keep.arrays.back().get();
  // An alias reuses the imported array's buffers, children and dictionary as they are. Moving the
  // import into the keep keeps that foreign memory alive until the keep is freed.
  if (auto* alias = std::get_if<write::Alias>(&node.node)) {
    array->length = alias->length;
    array->null_count = alias->null_count;
    array->offset = alias->offset;
    array->n_buffers = alias->n_buffers;
    array->n_children = alias->n_children;
    array->buffers = alias->buffers;
    array->children = alias->children;
    array->dictionary = alias->dictionary;
    keep.imports.push_back(std::move(alias->imported));
    keep.aliases.push_back(array);
    return array;
  }
  auto& owned = std::get<write::Owned>(node.node);
  keep.buffer_tables.push_back(std::make_unique<const void*[]>(owned.buffers.size()));
  const void** const buffers = keep.buffer_tables.back().get();
  for (std::size_t i = 0; i < owned.buffers.size(); ++i) {
    buffers[i] = nullptr;
    // An absent buffer stays null; this is how an optional buffer is left out.
    if (!owned.buffers[i]) continue;
    if (owned.buffers[i]->empty()) {
      buffers[i] = kEmpty;
      continue;
    }
    keep.buffers.push_back(std::move(*owned.buffers[i]));
    buffers[i] = keep.buffers.back().data();
  }
  array->length = owned.length;
  array->null_count = owned.null_count;
  array->n_buffers = static_cast<std::int64_t>(owned.buffers.size());
  array->n_children = static_cast<std::int64_t>(owned.children.size());
  array->buffers = buffers;
  if (!owned.children.empty()) {
    keep.child_tables.push_back(std::make_unique<ArrowArray*[]>(owned.children.size()));
    ArrowArray** const table = keep.child_tables.back().get();
    for (std::size_t i = 0; i < owned.children.size(); ++i) table[i] = lay_out(std::move(owned.children[i]), keep);
    array->children = table;
  }
  return array;
}

void hand_schema(const write::SchemaNode& node, ArrowSchema& target) {
  SchemaKeep laid;
  ArrowSchema* const root = lay_out_schema(node, laid);
  // Moving the record into shared storage moves only the owning pointers, so every address taken
  // during layout stays valid.
  const auto keep = std::make_shared<SchemaKeep>(std::move(laid));
  for (const auto& schema : keep->schemas) own(*schema, keep, &schema_release);
  target = *root;
  // The target now holds the root's reference. Clearing the keep's own root copy leaves the
  // consumer's release as the only path to that reference.
  root->release = nullptr;
  root->private_data = nullptr;
}

void emit(write::ArrayNode&& node, ArrowArray& target) {
  Keep laid;
  ArrowArray* const root = lay_out(std::move(node), laid);
  const auto keep = std::make_shared<Keep>(std::move(laid));
  std::size_t next_alias = 0;
  // Aliases are recorded in layout order, the same order as `arrays`.
  for (const auto& array : keep->arrays) {
    // Aliases are pushed at the same step that pushes their array, and an alias lays out no
    // children. So a single forward walk matches each alias with its array.
    const bool alias = next_alias < keep->aliases.size() && keep->aliases[next_alias] == array.get();
    if (alias) ++next_alias;
    own(*array, keep, alias ? &alias_release : &owned_release);
  }
  target = *root;
  root->release = nullptr;
  root->private_data = nullptr;
}

ArrowArrayStream* export_stream(write::SchemaNode schema, std::deque<write::ArrayNode> queue) {
  auto state = std::make_unique<Out>(Out{std::move(schema), std::move(queue)});
  auto* const stream = new ArrowArrayStream{};
  stream->get_schema = &out_schema;
  stream->get_next = &out_next;
  stream->get_last_error = &out_error;
  stream->release = &out_release;
  stream->private_data = state.release();
  return stream;
}

void schema_release(ArrowSchema* schema) noexcept {
  for (std::int64_t i = 0; i < schema->n_children; ++i) {
    ArrowSchema* const child = schema->children[i];
    if (child->release != nullptr) child->release(child);
  }
  if (schema->dictionary != nullptr && schema->dictionary->release != nullptr) {
    schema->dictionary->release(schema->dictionary);
  }
  let_go<SchemaKeep>(schema);
}

void owned_release(ArrowArray* array) noexcept {
  for (std::int64_t i = 0; i < array->n_children; ++i) {
    ArrowArray* const child = array->children[i];
    if (child->release != nullptr) child->release(child);
  }
  let_go<Keep>(array);
}

// An alias's children and dictionary belong to the import the keep holds, and are released with
// it, so only the reference is dropped here.
void alias_release(ArrowArray* array) noexcept { let_go<Keep>(array); }

int out_schema(ArrowArrayStream* stream, ArrowSchema* target) noexcept {
  hand_schema(static_cast<Out*>(stream->private_data)->schema, *target);
  return 0;
}

int out_next(ArrowArrayStream* stream, ArrowArray* target) noexcept {
  auto& queue = static_cast<Out*>(stream->private_data)->queue;
  if (queue.empty()) {
    *target = ArrowArray{};
    return 0;
  }
  // The batch is taken off the queue before it is laid out. Each batch is therefore handed out
  // once, in queue order.
  write::ArrayNode front = std::move(queue.front());
  queue.pop_front();
  emit(std::move(front), *target);
  return 0;
}

// No callback of this stream returns an error, so there is never text to give.
const char* out_error(ArrowArrayStream*) noexcept { return nullptr; }

void out_release(ArrowArrayStream* stream) noexcept {
  // The release and private data are cleared before the state is deleted, which marks the stream
  // as released.
  auto* const state = static_cast<Out*>(stream->private_data);
  stream->release = nullptr;
  stream->private_data = nullptr;
  delete state;
}

}  // namespace corvantis::binding::arrow::out
