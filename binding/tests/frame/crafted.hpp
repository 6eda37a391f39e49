// A fake result source for the frame tests: it gives its items in order and then the call's facts.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "api/batch.hpp"
#include "completed.hpp"

namespace corvantis::binding::frame::fake {

template <class T>
class Crafted final : public api::batch::Source<T> {
 public:
  Crafted(std::vector<T> items, result::Facts facts) : items_(std::move(items)), facts_(std::move(facts)) {}

  std::optional<api::batch::Pulled<T>> pull() override {
    if (next_ == items_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    return std::move(items_[next_++]);
  }
  const result::Facts* facts() const override { return ended_ ? &facts_ : nullptr; }

 private:
  std::vector<T> items_;
  result::Facts facts_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace corvantis::binding::frame::fake
