#pragma once
// Names for long-lived threads, so that `top -H`, `ps -L` and
// /proc/<pid>/task/*/comm tell them apart.

#include <string>
#include <thread>

namespace mqtt {

// Names `thread`; the kernel keeps 15 characters, so a longer name is cut to
// those. Named by its starter, the thread carries the name before the starter
// goes on. A name that cannot be set leaves the thread as it was: nothing
// depends on it but the operator's view.
void name_thread(std::thread& thread, std::string name);

}  // namespace mqtt
