/*
 * Sets a running thread's name from outside it, through pthreads.
 */
#include "mqtt/net/thread_name.hpp"

#include <pthread.h>

namespace mqtt {

void name_thread(std::thread& thread, std::string name) {
  constexpr std::size_t kernel_limit = 15;
  // Uncut, a longer name would fail with ERANGE and set nothing.
  if (name.size() > kernel_limit) name.resize(kernel_limit);
  pthread_setname_np(thread.native_handle(), name.c_str());
}

}  // namespace mqtt
