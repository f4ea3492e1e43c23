#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include "log/format.hpp"
#include "log/log.hpp"

namespace zarnic::log {
namespace {

struct Logger {
  Filter filter;
  bool color;
  int fd;
  std::mutex mutex;  // one writer at a time, so lines stay whole
};

std::unique_ptr<Logger> installed;

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void init() {
  const char* filter_text = std::getenv("ZARNIC_LOG");
  auto parsed = Filter::parse(filter_text ? filter_text : "");
  for (const auto& warning : parsed.warnings) {
    write_all(STDERR_FILENO, warning + "\n");
  }
  const char* no_color = std::getenv("NO_COLOR");
  install(std::move(parsed.filter), no_color == nullptr || *no_color == '\0', STDOUT_FILENO);
}

void install(Filter filter, bool color, int fd) {
  detail::max_level.store(Level::off, std::memory_order_relaxed);
  const Level max = filter.max_level();
  // Braces, not make_unique: clang 14, which builds the fuzzers, has no
  // parenthesised aggregate initialisation.
  installed.reset(new Logger{std::move(filter), color, fd, {}});
  detail::max_level.store(max, std::memory_order_relaxed);
}

namespace detail {

bool enabled_slow(Level level, std::string_view target) {
  return installed && installed->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (!installed) return;
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message,
                                installed->color);
  const std::lock_guard lock(installed->mutex);
  write_all(installed->fd, line);
}

}  // namespace detail

void write(Level level, std::string_view target, std::string_view message) {
  if (enabled(level, target)) detail::emit(level, target, message);
}

}  // namespace zarnic::log
