// The SQLite file layer the answer store opens its databases through: the platform's own, with
// the writes of a rollback journal gathered. SQLite writes each page it journals as three
// back-to-back writes (the page number, the page, its checksum), so a transaction of a few
// hundred pages costs a thousand and more system calls; here consecutive journal writes collect
// in a buffer and reach the file together, before the journal is synced, read, sized, truncated
// or closed, and whenever a write does not follow on from the ones held. What reaches the file,
// and when it is made durable, is exactly what SQLite asked for; only the number of calls that
// carry it changes. Every other file (the database itself included) is passed through untouched.
//
// That is safe because SQLite syncs a journal before it changes the database file whenever
// `synchronous` is not OFF, and the store runs every writable connection with FULL: a process that
// dies with journal bytes still held has not yet touched the database in that transaction.
#pragma once

namespace corvantis::engine::store::vfs {

// The name to open a connection with; registered (once per process, never as the default) on
// first use. Null when the platform's file layer could not be found or registered: the caller
// then opens with SQLite's default.
const char* name() noexcept;

}  // namespace corvantis::engine::store::vfs
