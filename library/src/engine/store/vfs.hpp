// The SQLite file layer the answer store opens its databases through: the platform's own, with
// the writes of a rollback journal gathered. SQLite writes each page it journals as three
// back-to-back writes (the page number, the page, its checksum), so a transaction of a few
// hundred pages costs a thousand and more system calls; here consecutive journal writes collect
// in a buffer and reach the file together, before the journal is synced, read, sized, truncated
// or closed, and whenever a write does not follow on from the ones held. What reaches the file,
// and when it is made durable, is exactly what SQLite asked for; only the number of calls that
// carry it changes. Every other file (the database itself included) is passed through untouched.
//
// Holding bytes back must never let SQLite see a journal other than the one it wrote. Two ways
// it could, and what rules each out:
// - A process that dies with journal bytes still held. SQLite syncs a journal before it changes
//   the database file whenever `synchronous` is not OFF, and the store runs every writable
//   connection with FULL (and checks so as it opens one): the database is untouched in that
//   transaction, and the next opener finds no more journal than it needs.
// - A write of held bytes that fails (a full disk) in a process that lives on. Those bytes were
//   reported written, so SQLite counts their pages as journaled; were it to read the journal back
//   to roll the transaction back, it would restore only the pages that reached the file and keep
//   the others changed in its cache, taking them for the database's own, and a later transaction
//   on the connection would write them. So a failed write of held bytes makes the journal fail
//   for good: every later read, write, size, sync, truncate, fetch and file control of it returns
//   that failure until it is closed. The rollback then fails too, SQLite's pager drops its cache
//   and leaves the journal for the next opener of the database, which rolls back what reached
//   the file; the pages whose records were lost were never written to the database, because the
//   journal was never synced after them.
#pragma once

namespace corvantis::engine::store::vfs {

// The name to open a connection with; registered (once per process, never as the default) on
// first use. Null when the platform's file layer could not be found or registered: the caller
// then opens with SQLite's default.
const char* name() noexcept;

}  // namespace corvantis::engine::store::vfs
