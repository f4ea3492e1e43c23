#pragma once
// The Prometheus text exposition format, version 0.0.4: families with their
// # HELP and # TYPE lines, samples with escaped labels, histograms with
// cumulative buckets.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnic::metrics {

enum class Type { counter, gauge, histogram };

// A label's name and value. Names are ours and plain; values are escaped.
using Label = std::pair<std::string_view, std::string_view>;

// A histogram's figures: the upper bounds of its buckets in ascending order
// (the +Inf bucket is implied), the observations in each bucket (one more
// than there are bounds, the last over every bound; not cumulative), and
// the sum of the observations.
struct HistogramFigures {
  std::span<const double> bounds;
  std::vector<std::uint64_t> counts;
  double sum = 0;
};

class Exposition {
 public:
  // Starts a family: its # HELP and # TYPE lines. Counters' names end in
  // _total; the samples that follow must be of this family.
  void family(std::string_view name, Type type, std::string_view help);

  // One sample of the current counter or gauge family.
  void sample(std::initializer_list<Label> labels, double value);

  // The _bucket, _sum and _count samples of the current histogram family.
  void histogram(std::initializer_list<Label> labels, const HistogramFigures& figures);

  const std::string& text() const { return text_; }

 private:
  void line(std::string_view suffix, std::span<const Label> labels, std::string_view extra_name,
            std::string_view extra_value, std::string_view value);

  std::string text_;
  std::string name_;
};

// A sample value as the format writes it: integers without a fraction,
// others in the shortest form that reads back the same, +Inf, -Inf, NaN.
std::string format_value(double value);

// The content type of the format.
inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zarnic::metrics
