// What a host that runs calls on threads of its own needs of the engine's process-wide runtime:
// the channels its threads hand values over, which process it runs in (a value a parent built
// before fork() is not the child's), and the usage flush it owes at the end of the process.
#pragma once

#include "engine/fork_safe.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"

namespace corvantis::api::runtime {

// Unbounded channels with many senders and one receiving end; `channel<T>()` makes one.
template <class T>
using Sender = corvantis::engine::fork_safe::Sender<T>;
template <class T>
using Receiver = corvantis::engine::fork_safe::Receiver<T>;
using corvantis::engine::fork_safe::channel;
using corvantis::engine::fork_safe::RecvTimeoutError;

// Who a process is (its id and fork generation), and a slot whose value belongs to the process
// that built it.
using ProcessId = corvantis::engine::process::Id;
template <class T>
using PerProcess = corvantis::engine::process::Guarded<T>;

// The calling process.
inline ProcessId current_process() { return corvantis::engine::process::current(); }

// Writes what every usage counter of this process has pending; for the end of the process.
inline void flush_usage() noexcept { corvantis::engine::usage::flush_all(); }

}  // namespace corvantis::api::runtime
