// Scratch storage: a container lent to one use at a time that keeps its room from use to use, so
// that code run again and again (a coordinator's turn, a store lookup, a record's quoted lines)
// reuses one allocation rather than making a new one each time. What a use leaves is kept up to
// a cap, a use opened inside another gets storage of its own, and a scratch belongs to one thread
// at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <optional>

namespace corvantis::core::scratch {

// What a closed use of a scratch leaves for the next use.
enum class Leaves : bool {
  // No contents: the storage is emptied (`clear()`) as the use closes, so every use starts empty.
  Empty,
  // The contents as the use left them, for a next use that writes over them.
  Contents,
};

// Storage of type `T` (default-constructible, with `capacity()` and `clear()`) lent to one use at
// a time, which keeps its room from use to use.
//
// Cap: as a use closes, storage whose `capacity()` is at most `Cap` is kept for the next use
// (emptied or with its contents, as `L` says); storage with more is let go, and the next use
// starts from a fresh `T{}`.
//
// Re-entry: a use opened while another use of the same scratch is open (on the same thread, e.g.
// from a callback made inside that use) gets a fresh `T{}` of its own, let go as it closes; the
// open use's storage is neither seen nor changed by it.
//
// A scratch is used by one thread at a time: a `thread_local` one by its thread, a member one as
// its object is. It is neither copied nor moved, and each use is closed before its scratch ends.
template <class T, std::size_t Cap, Leaves L = Leaves::Empty>
class Scratch {
 public:
  // One open use: the storage it was lent, until it ends.
  class Use {
   public:
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (owner_ == nullptr) return;
      if (owner_->kept_.capacity() > Cap) {
        owner_->kept_ = T{};
      } else if constexpr (L == Leaves::Empty) {
        owner_->kept_.clear();
      }
      owner_->open_ = false;
    }

    T& operator*() const noexcept { return *storage_; }
    T* operator->() const noexcept { return storage_; }

   private:
    friend class Scratch;
    explicit Use(Scratch& owner) noexcept : owner_(&owner), storage_(&owner.kept_) { owner.open_ = true; }
    Use() : own_(std::in_place), storage_(&*own_) {}

    // The scratch whose kept storage this use holds; none for a nested use.
    Scratch* owner_ = nullptr;
    // A nested use's own storage.
    std::optional<T> own_;
    T* storage_;
  };

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Opens a use: the kept storage, or fresh storage of its own while another use is open.
  [[nodiscard]] Use use() {
    if (open_) return Use();
    return Use(*this);
  }

 private:
  T kept_{};
  bool open_ = false;
};

}  // namespace corvantis::core::scratch
