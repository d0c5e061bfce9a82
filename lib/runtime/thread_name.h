// Names the calling thread, so that profilers, debuggers and `top -H` tell a
// run's threads apart. Names longer than the system's 15 bytes are cut.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace runtime::thread_name {

inline void set(std::string_view name) noexcept {
  try {
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
  } catch (...) {
    // Naming is a convenience only.
  }
}

}  // namespace runtime::thread_name
