#pragma once
// Entry points of libraries loaded at run time with dlopen.

#include <dlfcn.h>

namespace quillet::platform {

// Looks `name` up in `library` and stores it in `fn` (null when missing);
// returns whether it was found.
template <class Fn>
bool resolve_symbol(void* library, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

}  // namespace quillet::platform
