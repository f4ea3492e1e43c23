#pragma once
// Which log events are enabled, parsed from a list of directives such as
// "warn,zarnic::broker=debug".

#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace zarnic::log {

// An immutable set of directives. A directive `target=level` applies to the
// target and its sub-targets (`zarnic` covers `zarnic::broker` but not
// `zarnicx`); the longest matching target wins. Targets that no directive
// matches get the default level: the last bare level directive, or ERROR.
class Filter {
 public:
  struct Parsed;

  // Enables ERROR only, for every target.
  Filter() = default;

  // Parses comma-separated directives; never fails. Empty directives are
  // skipped silently; each malformed one is skipped and gives one warning
  // ("ignoring `<directive>`: <reason>"). Text without a valid directive gives
  // the default filter.
  static Parsed parse(std::string_view text);

  // Whether an event at `level` from `target` passes. Thread-safe.
  bool enabled(Level level, std::string_view target) const {
    return level <= max_level_ && enabled_slow(level, target);
  }

  // The most verbose level that any target can reach; events above it are
  // disabled everywhere.
  Level max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;
    Level level;
  };

  bool enabled_slow(Level level, std::string_view target) const;

  Level default_level_ = Level::error;
  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
  Level max_level_ = Level::error;
};

struct Filter::Parsed {
  Filter filter;
  std::vector<std::string> warnings;
};

}  // namespace zarnic::log
