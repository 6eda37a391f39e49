// What every many-record call hands its caller: a pull-style source of per-record results. The
// caller takes results one at a time with `pull` until it gives none, then reads the call's facts.
// A running call stands behind its `Batch` as a `pull::Pull`; a call refused by its checks before
// it began stands behind it as the one-error source.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "api/error.hpp"
#include "api/results/call.hpp"

namespace corvantis::api::batch {

using Facts = results::call::Facts;

// One item of a source: a result, or the error of one failed record or of the end of the call.
template <class T>
using Pulled = std::expected<T, error::Error>;

// A pull-style result source.
template <class T>
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  // The next item; none once the source is finished.
  virtual std::optional<Pulled<T>> pull() = 0;
  // The call's facts once the call has ended through the source (with success or an error);
  // none while it runs.
  virtual const Facts* facts() const = 0;
  // Said by a consumer that takes every row before it uses any: the input is then read as far
  // ahead as the call's window allows, even at one record per request, so that requests go out
  // side by side. Nothing for a source that reads no input.
  virtual void eager() {}
};

// The handle one many-record call returns: an owned source.
template <class T>
class Batch {
 public:
  explicit Batch(std::unique_ptr<Source<T>> source) : source_(std::move(source)) {}

  std::optional<Pulled<T>> pull() { return source_->pull(); }
  const Facts* facts() const { return source_->facts(); }
  // See `Source::eager`.
  void eager() { source_->eager(); }

 private:
  std::unique_ptr<Source<T>> source_;
};

// The source of a call refused before it began: its one item is the error, then nothing. It has
// no facts.
template <class T>
class OneError final : public Source<T> {
 public:
  explicit OneError(error::Error error) : error_(std::move(error)) {}

  std::optional<Pulled<T>> pull() override {
    if (!error_) return std::nullopt;
    Pulled<T> item(std::unexpect, std::move(*error_));
    error_.reset();
    return item;
  }
  const Facts* facts() const override { return nullptr; }

 private:
  std::optional<error::Error> error_;
};

// The `Batch` of a call refused with `error`.
template <class T>
Batch<T> one_error(error::Error error) {
  return Batch<T>(std::make_unique<OneError<T>>(std::move(error)));
}

}  // namespace corvantis::api::batch
