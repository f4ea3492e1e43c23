#include <cstdio>
#include <exception>
#include <optional>

#include "runtime.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  std::optional<zarnic::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  auto result = zarnic::run(*runtime, argc, argv);
  runtime->shutdown();
  if (!result) {
    const std::string report = zarnic::format_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
