#include "metrics/exposition.hpp"

#include <cmath>
#include <fmt/format.h>

namespace zarnic::metrics {

namespace {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::counter:
      return "counter";
    case Type::gauge:
      return "gauge";
    case Type::histogram:
      break;
  }
  return "histogram";
}

// HELP text escapes backslash and line feed; label values also the double quote.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::trunc(value) == value && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

void Exposition::family(std::string_view name, Type type, std::string_view help) {
  name_.assign(name);
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  append_escaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type_name(type);
  text_ += '\n';
}

void Exposition::line(std::string_view suffix, std::span<const Label> labels, std::string_view extra_name,
                      std::string_view extra_value, std::string_view value) {
  text_ += name_;
  text_ += suffix;
  if (!labels.empty() || !extra_name.empty()) {
    text_ += '{';
    bool first = true;
    const auto label = [&](std::string_view name, std::string_view text) {
      if (!first) text_ += ',';
      first = false;
      text_ += name;
      text_ += "=\"";
      append_escaped(text_, text, true);
      text_ += '"';
    };
    for (const auto& [name, text] : labels) label(name, text);
    if (!extra_name.empty()) label(extra_name, extra_value);
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

void Exposition::sample(std::initializer_list<Label> labels, double value) {
  line("", std::span(labels.begin(), labels.size()), {}, {}, format_value(value));
}

void Exposition::histogram(std::initializer_list<Label> label_list, const HistogramFigures& figures) {
  const std::span<const Label> labels(label_list.begin(), label_list.size());
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < figures.bounds.size(); ++i) {
    cumulative += i < figures.counts.size() ? figures.counts[i] : 0;
    line("_bucket", labels, "le", format_value(figures.bounds[i]), std::to_string(cumulative));
  }
  if (figures.counts.size() > figures.bounds.size()) cumulative += figures.counts[figures.bounds.size()];
  line("_bucket", labels, "le", "+Inf", std::to_string(cumulative));
  line("_sum", labels, {}, {}, format_value(figures.sum));
  line("_count", labels, {}, {}, std::to_string(cumulative));
}

}  // namespace zarnic::metrics
