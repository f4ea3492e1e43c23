#pragma once
// The environment file: NAME=VALUE lines in the common env-file ("dotenv")
// syntax, added to the process environment before start-up reads it.
//
// Syntax understood, one entry per line (quoted values may span lines):
//   - blank lines, and comment lines whose first non-blank character is '#';
//   - an optional "export " prefix;
//   - names [A-Za-z_][A-Za-z0-9_.]*, with optional blanks around '=';
//   - unquoted values: trimmed, " #" starts a comment, a backslash makes the
//     next character literal, $NAME and ${NAME} are expanded;
//   - 'single-quoted' values: literal, nothing escaped or expanded;
//   - "double-quoted" values: escapes \\ \" \n \r \t \$ and expansion.
// After a closing quote only blanks and a '#' comment may follow. In $NAME the
// name stops at the first character outside [A-Za-z0-9_]; ${NAME} accepts the
// full name syntax, dots included. An unset variable expands to empty text and
// a '$' not followed by a name or '{' is literal. CRLF line ends read as LF.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarnic::cli {

// The current value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// Applies one entry; an error stops the parse and is returned as it is.
using EnvApply =
    std::function<std::expected<void, std::string>(const std::string& name, const std::string& value)>;

// Parses env-file text entry by entry, in order: each entry's references are
// resolved through `lookup` after every earlier entry went through `apply`.
// Stops at the first failure; entries before it stay applied. A syntax error
// reads "syntax error on line N: <what is wrong>", where N is the line on
// which the entry began; it never repeats the text of the file.
std::expected<void, std::string> parse_env_text(std::string_view text, const EnvLookup& lookup,
                                                const EnvApply& apply);

// `text` in double quotes, with '"' and '\' backslash-escaped, \n \r \t \0 for
// those control characters, \u{hex} for other control characters and \xHH for
// bytes that are not valid UTF-8.
std::string quote_path(std::string_view text);

// Reads the file at `path` (relative to the current directory) and adds its
// variables to the process environment in file order; a variable that is
// already set keeps its value. A failure part-way leaves the variables applied
// so far in place. The error is the whole message:
// failed to load env file "<path>": <cause>, the cause being the OS error
// ("No such file or directory (os error 2)") or the syntax error. Call it only
// while no other thread reads or writes the environment.
std::expected<void, std::string> load_env_file(const std::string& path);

}  // namespace zarnic::cli
