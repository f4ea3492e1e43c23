#pragma once
// The error value that start-up steps return to `main`.

#include <string>
#include <vector>

namespace zarnic {

struct StartupError {
  std::string message;
  // Underlying causes, outermost first; most errors carry none.
  std::vector<std::string> causes;
};

// The report `main` writes to standard error: "Error: " + message, then, when
// there are causes, a blank line, "Caused by:" and one indented line per
// cause (numbered when there are two or more). Ends with a line feed.
std::string format_report(const StartupError& error);

}  // namespace zarnic
