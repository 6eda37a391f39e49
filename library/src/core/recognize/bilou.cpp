/*
 * Reads per-token BILOU probability rows in log space, with each probability floored first. decode
 * runs a Viterbi pass that keeps one back-pointer per token and tag, walks it back from the best
 * closing tag, and turns the BEGIN..END and SINGLE runs into spans. SpanOdds does its forward and
 * backward sums once, in its constructor, and keeps them with the total log weight. Each span
 * query then adds only the stretch's own emissions and divides by that total.
 */
#include "core/recognize/bilou.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace corvantis::core::recognize::bilou {
namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// ln of the probability floored at 10^-6; NaN is floored too.
double emission_of(double p) { return std::log(!(p >= kFloor) ? kFloor : p); }

// ln(sum(exp(x))) over the finite values, summed in list order; minus infinity for none.
double log_sum_exp(std::initializer_list<double> values) {
  // The largest finite value is found first and subtracted before exp so that the sum cannot
  // overflow; for example, {1000, 1000} gives top 1000 and sum 2, so the result is 1000 + ln 2.
  double top = kMinusInfinity;
  bool any = false;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    if (!any || v > top) top = v;
    any = true;
  }
  // When no value is finite, for example every entry is minus infinity, there is no allowed
  // tagging and the result is log 0.
  if (!any) return kMinusInfinity;
  double sum = 0.0;
  for (double v : values) {
    if (std::isfinite(v)) sum += std::exp(v - top);
  }
  return top + std::log(sum);
}

// Of END, SINGLE and OUT: END over SINGLE on equality, OUT only when strictly larger.
Tag closing_best(const Row& score) {
  const Tag best = score[Single] > score[End] ? Single : End;
  return score[Out] > score[best] ? Out : best;
}

}  // namespace

std::vector<Span> decode(std::span<const Row> rows) {
  const std::size_t n = rows.size();
  std::vector<Span> names;
  if (n == 0) return names;

  std::vector<std::array<Tag, kTags>> back(n);
  Row score;
  for (std::size_t k = 0; k < kTags; ++k) score[k] = emission_of(rows[0][k]);
  // A text cannot open on INSIDE or END, so those two tags start with weight zero.
  score[Inside] = kMinusInfinity;
  score[End] = kMinusInfinity;
  for (std::size_t t = 1; t < n; ++t) {
    // INSIDE and END may follow only BEGIN or INSIDE, so their best predecessor is the larger of
    // those two, with BEGIN taken on a tie. BEGIN, SINGLE and OUT follow the best closing tag.
    const Tag bi = score[Begin] >= score[Inside] ? Begin : Inside;
    const Tag eso = closing_best(score);
    Row next;
    for (Tag k : {Inside, End}) {
      next[k] = score[bi] + emission_of(rows[t][k]);
      back[t][k] = bi;
    }
    for (Tag k : {Begin, Single, Out}) {
      next[k] = score[eso] + emission_of(rows[t][k]);
      back[t][k] = eso;
    }
    score = next;
  }

  std::vector<Tag> tags(n);
  // An allowed tagging ends on END, SINGLE or OUT, so the walk back starts from the best of those
  // three. back[t][k] gives the tag at t-1.
  tags[n - 1] = closing_best(score);
  for (std::size_t t = n - 1; t > 0; --t) tags[t - 1] = back[t][tags[t]];

  // In an allowed tagging each END comes after its BEGIN, so begin still holds that BEGIN. For
  // example, the tags O B I E S give the spans {1,3} and {4,4}.
  std::size_t begin = 0;
  for (std::size_t t = 0; t < n; ++t) {
    switch (tags[t]) {
      case Begin:
        begin = t;
        break;
      case End:
        names.push_back({begin, t});
        break;
      case Single:
        names.push_back({t, t});
        break;
      case Inside:
      case Out:
        break;
    }
  }
  return names;
}

// forward_[t][k] sums the weights of every allowed tagging of tokens 0..t that gives token t the
// tag k.
SpanOdds::SpanOdds(std::span<const Row> rows)
    : forward_(rows.size()), backward_(rows.size()), rows_(rows), n_(rows.size()), log_total_(kMinusInfinity) {
  if (n_ == 0) return;
  for (std::size_t k = 0; k < kTags; ++k) forward_[0][k] = emission(0, static_cast<Tag>(k));
  forward_[0][Inside] = kMinusInfinity;
  forward_[0][End] = kMinusInfinity;
  for (std::size_t t = 1; t < n_; ++t) {
    const Row& f = forward_[t - 1];
    // INSIDE and END continue a name that is still open at t-1, so they add to the BEGIN and
    // INSIDE weights. The other three tags add to the END, SINGLE and OUT weights.
    const double after_open = log_sum_exp({f[Begin], f[Inside]});
    const double after_closed = log_sum_exp({f[End], f[Single], f[Out]});
    for (std::size_t k = 0; k < kTags; ++k) {
      const Tag tag = static_cast<Tag>(k);
      forward_[t][k] = emission(t, tag) + (tag == Inside || tag == End ? after_open : after_closed);
    }
  }

  // The last token has to close any name, so an open tag there has log weight minus infinity and a
  // closing tag has log 1, which is 0.
  backward_[n_ - 1] = {kMinusInfinity, kMinusInfinity, 0.0, 0.0, 0.0};
  for (std::size_t t = n_ - 1; t > 0; --t) {
    const Row& b = backward_[t];
    Row next;  // b(t, k) + e(t, k)
    for (std::size_t k = 0; k < kTags; ++k) next[k] = b[k] + emission(t, static_cast<Tag>(k));
    const double from_open = log_sum_exp({next[Inside], next[End]});
    const double from_closed = log_sum_exp({next[Begin], next[Single], next[Out]});
    // backward_[t-1] depends only on whether its tag leaves a name open. BEGIN and INSIDE must go
    // on with INSIDE or END, and the other tags must go on with BEGIN, SINGLE or OUT.
    backward_[t - 1] = {from_open, from_open, from_closed, from_closed, from_closed};
  }

  const Row& last = forward_[n_ - 1];
  // The total covers every allowed tagging, and each of them ends on a closing tag.
  log_total_ = log_sum_exp({last[End], last[Single], last[Out]});
}

double SpanOdds::emission(std::size_t t, Tag k) const { return t < n_ ? emission_of(rows_[t][k]) : kMinusInfinity; }

double SpanOdds::span(std::size_t first, std::size_t last) const {
  if (n_ == 0 || first > last || last >= n_) return 0.0;
  // A name must start after a closing tag. At token 0 the prefix weight is log 1; otherwise it is
  // the sum of the taggings of 0..first-1 that end closed.
  double before = 0.0;
  if (first > 0) {
    const Row& f = forward_[first - 1];
    before = log_sum_exp({f[End], f[Single], f[Out]});
  }
  double inside;
  Tag closing;
  // One token is a SINGLE, and a longer stretch is BEGIN, then INSIDE tags, then END; for first 2
  // and last 4 the sum is e(2,B) + e(3,I) + e(4,E).
  if (first == last) {
    inside = emission(first, Single);
    closing = Single;
  } else {
    inside = emission(first, Begin);
    for (std::size_t t = first + 1; t < last; ++t) inside += emission(t, Inside);
    inside += emission(last, End);
    closing = End;
  }
  // backward_ then weighs every allowed continuation after the name's closing tag.
  const double after = backward_[last][closing];
  const double p = std::exp(before + inside + after - log_total_);
  // A NaN from infinite terms reads as 0, and a rounding overshoot above 1 is clamped to 1.
  if (std::isnan(p)) return 0.0;
  return p > 1.0 ? 1.0 : p;
}

}  // namespace corvantis::core::recognize::bilou
