// Channels between the engine's threads: unbounded queues with many senders and one receiving
// end. A channel is one shared record (a mutex, a ring of values, the live-sender count, the
// receiver flag, one condition variable and the queue's length readable without the lock) owned
// jointly by its ends. It registers nothing per thread or per process, so a forked child that
// never touches an inherited channel is unaffected.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "core/panic.hpp"

namespace corvantis::engine::fork_safe {

// The fixed texts of the channels: the panics of an end used after it was moved from.
namespace text {
inline constexpr char kReleasedSender[] = "send on a released channel sender";
inline constexpr char kReleasedReceiver[] = "receive on a released channel receiver";
}  // namespace text

// First-in first-out ring of values. Grows by doubling, never shrinks; values are moved in and
// out, never copied.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Ring& operator=(Ring&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Ring() { clear(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(data_ + (head_ + size_) % capacity_)) T(std::move(value));
    ++size_;
  }

  // Precondition: not empty.
  T& front() { return data_[head_]; }

  // The value `i` places from the front. Precondition: i < size().
  T& operator[](std::size_t i) { return data_[(head_ + i) % capacity_]; }

  // Precondition: not empty.
  T pop_front() {
    T* slot = data_ + head_;
    T value(std::move(*slot));
    slot->~T();
    head_ = (head_ + 1) % capacity_;
    --size_;
    return value;
  }

 private:
  void grow() {
    std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    T* data = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = data_ + (head_ + i) % capacity_;
      ::new (static_cast<void*>(data + i)) T(std::move(*from));
      from->~T();
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
    head_ = 0;
  }

  void clear() {
    while (size_ > 0) {
      data_[head_].~T();
      head_ = (head_ + 1) % capacity_;
      --size_;
    }
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct Shared {
  struct State {
    Ring<T> queue;
    std::uint64_t senders = 1;
    bool receiver_alive = true;
  };
  std::mutex mutex;
  State state;
  std::condition_variable ready;
  // The queue's length, stored under the mutex with every change; read without it by `watch`.
  std::atomic<std::size_t> queued{0};

  void push(T&& value) {
    state.queue.push_back(std::move(value));
    queued.store(state.queue.size(), std::memory_order_release);
  }
  T pop() {
    T value = state.queue.pop_front();
    queued.store(state.queue.size(), std::memory_order_release);
    return value;
  }
};

// A refused send: the receiving end is gone, and the value comes back whole.
template <class T>
struct SendError {
  T value;
};

enum class RecvTimeoutError : std::uint8_t { Timeout, Disconnected };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_ != nullptr) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->state.senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value and wakes one waiting receiver; hands the value back when the receiving end
  // is gone. Never waits for room.
  std::expected<void, SendError<T>> send(T value) const {
    if (shared_ == nullptr) core::panic(text::kReleasedSender);
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->state.receiver_alive) {
        return std::unexpected(SendError<T>{std::move(value)});
      }
      shared_->push(std::move(value));
    }
    shared_->ready.notify_one();
    return {};
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() noexcept {
    if (shared_ == nullptr) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->state.senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, or none once the queue is empty and no sender is left. Several threads may
  // receive through one Receiver at once; each value goes to exactly one of them.
  std::optional<T> recv() const {
    if (shared_ == nullptr) core::panic(text::kReleasedReceiver);
    std::unique_lock lock(shared_->mutex);
    auto& state = shared_->state;
    shared_->ready.wait(lock, [&] { return !state.queue.empty() || state.senders == 0; });
    if (state.queue.empty()) return std::nullopt;
    return std::optional<T>(shared_->pop());
  }

  // The next value; Timeout when nothing arrived within the time-out while senders remain;
  // Disconnected when the queue is empty and no sender is left. Never waits longer than the
  // time-out in total; a value that is queued when the time-out runs out is still returned.
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::nanoseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    // One wait is capped so that adding it to the clock cannot overflow; the loop goes on.
    constexpr std::chrono::nanoseconds longest_wait = std::chrono::hours(24);
    if (shared_ == nullptr) core::panic(text::kReleasedReceiver);
    std::unique_lock lock(shared_->mutex);
    const auto start = Clock::now();
    auto& state = shared_->state;
    while (state.queue.empty() && state.senders > 0) {
      const auto elapsed = Clock::now() - start;
      if (elapsed >= timeout) break;
      auto rest = timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      shared_->ready.wait_for(lock, rest < longest_wait ? rest : longest_wait);
    }
    if (!state.queue.empty()) return shared_->pop();
    if (state.senders == 0) return std::unexpected(RecvTimeoutError::Disconnected);
    return std::unexpected(RecvTimeoutError::Timeout);
  }

  // Looks at the queue's length without the lock for up to `budget`, yielding the processor
  // between looks, and answers true as soon as a value is queued. A receiver that expects a value
  // within microseconds watches before it waits: the sender then finds nobody asleep to wake.
  // Takes nothing off the queue.
  bool watch(std::chrono::nanoseconds budget) const {
    if (shared_ == nullptr) core::panic(text::kReleasedReceiver);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (shared_->queued.load(std::memory_order_acquire) != 0) return true;
      if (std::chrono::steady_clock::now() - start >= budget) return false;
      std::this_thread::yield();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  // Closes the channel for senders; the values still queued are destroyed outside the lock.
  void release() noexcept {
    if (shared_ == nullptr) return;
    Ring<T> left;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->state.receiver_alive = false;
      left = std::move(shared_->state.queue);
    }
    shared_.reset();
  }

  std::shared_ptr<Shared<T>> shared_;
};

// A new channel: one live sender, the receiving end alive, an empty queue.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(std::move(shared))};
}

}  // namespace corvantis::engine::fork_safe
