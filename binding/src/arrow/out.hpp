// Laying out an output's nodes as Arrow C data interface structures handed to a consumer, and the
// callbacks the consumer calls on them.
//
// Every handed-out tree shares one keep (a reference-counted record of all its structures,
// tables, buffers and copies, and of the imports its aliases point into). Each structure's
// private data is its own heap `std::shared_ptr` to that keep, so the structures of a tree can be
// released in any order, on any thread, each exactly once; the tree, and any import it aliases,
// goes with the last one.
//
// The callbacks touch no Python object. They are `noexcept`: the only failure they can meet is an
// allocation failure, which ends the process.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "arrow/abi.hpp"
#include "arrow/write.hpp"

namespace corvantis::binding::arrow::out {

// Everything one handed-out array tree owns.
struct Keep {
  std::vector<std::unique_ptr<ArrowArray>> arrays;
  std::vector<std::unique_ptr<const void*[]>> buffer_tables;
  std::vector<std::unique_ptr<ArrowArray*[]>> child_tables;
  std::vector<std::vector<std::byte>> buffers;
  std::vector<std::shared_ptr<const Imported>> imports;
  // The structures laid out from aliases (released without touching their children).
  std::vector<const ArrowArray*> aliases;
};

// Everything one handed-out schema tree owns.
struct SchemaKeep {
  std::vector<std::unique_ptr<ArrowSchema>> schemas;
  std::vector<std::unique_ptr<ArrowSchema*[]>> child_tables;
  // NUL-terminated copies of formats and names, and metadata blobs.
  std::vector<std::unique_ptr<char[]>> texts;
};

// The private data of a handed-out stream: the batches not yet pulled.
struct Out {
  write::SchemaNode schema;
  std::deque<write::ArrayNode> queue;
};

// The recursive steps: each lays out one node and its descendants into the keep and gives the
// node's structure (release and private data still null).
ArrowSchema* lay_out_schema(const write::SchemaNode& node, SchemaKeep& keep);
ArrowArray* lay_out(write::ArrayNode&& node, Keep& keep);

// Fills `target` with a fresh schema tree of the node.
void hand_schema(const write::SchemaNode& node, ArrowSchema& target);
// Fills `target` with a fresh array tree, consuming the node.
void emit(write::ArrayNode&& node, ArrowArray& target);
// A heap stream (delete it, after its release, as `ArrowArrayStream`) serving the schema and then
// the batches in order.
ArrowArrayStream* export_stream(write::SchemaNode schema, std::deque<write::ArrayNode> queue);

// Structure releases.
void schema_release(ArrowSchema* schema) noexcept;
void owned_release(ArrowArray* array) noexcept;
void alias_release(ArrowArray* array) noexcept;

// The stream's callbacks.
int out_schema(ArrowArrayStream* stream, ArrowSchema* target) noexcept;
int out_next(ArrowArrayStream* stream, ArrowArray* target) noexcept;
const char* out_error(ArrowArrayStream* stream) noexcept;
void out_release(ArrowArrayStream* stream) noexcept;

}  // namespace corvantis::binding::arrow::out
