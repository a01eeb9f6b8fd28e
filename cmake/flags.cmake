# The project's flag lists, each said once here and used wherever it applies. Android.bp says the
# shipped ones once too, in its pelk_defaults (tests/vendor_tree keeps the two in step).

# What ships (the library and pelkctl) is hardened: the C and formatting calls are checked against
# the sizes of their buffers, and the stack is guarded. The benchmark's hand-written baselines and
# the ABI check's stand-in library take the same options, so that the baselines' figures compare
# code and not flags, and the stand-in is built as the library is.
set(PELK_HARDENING_OPTIONS -O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
# Linked with the relocations read-only once loaded, every symbol bound at load and no executable
# stack.
set(PELK_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
# Neither the library nor pelkctl uses exceptions or type information, so neither needs the C++
# runtime.
set(PELK_NO_CXX_RUNTIME_OPTIONS -fno-exceptions -fno-rtti)
set(PELK_WARNING_OPTIONS -Wall -Wextra -Wshadow -Wconversion -Werror)

# The library alone. It has no static local to guard, and a guard would call into the C++ runtime.
# Its frames stay small and fixed: it runs on its host's threads, some with small stacks, and its
# largest frame is the owner's lookup with its 4 KiB account buffer (store_owner.cpp), so no frame
# may pass that buffer and 512 bytes more. A sanitizer's red zones are not the shipped frames, so an
# instrumented build is not held to the bound.
set(PELK_LIBRARY_OPTIONS -fno-threadsafe-statics)
if(NOT PELK_SANITIZE)
  list(APPEND PELK_LIBRARY_OPTIONS -Wframe-larger-than=4608)
endif()
# Every reference resolved at link time, and only the libraries it uses needed; but in the fuzz
# build every reference is not resolved: clang links the sanitizer and fuzzer runtimes into the
# executable only, so the instrumented library has undefined references that the fuzzer resolves
# when it loads it. The default and the gcc sanitizer builds keep the check.
set(PELK_LIBRARY_LINK_OPTIONS -Wl,--no-undefined -Wl,--as-needed)
if(PELK_FUZZ)
  set(PELK_LIBRARY_LINK_OPTIONS -Wl,--as-needed)
endif()
# What ships as a program (pelkctl) is position-independent, so that it is loaded at a random
# address.
set(PELK_EXECUTABLE_LINK_OPTIONS -pie)

# The tests, the sandbox and the fuzzer: warnings are errors there too.
set(PELK_TEST_WARNINGS -Wall -Wextra -Werror)
