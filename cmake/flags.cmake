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

# The tests, the sandbox and the fuzzer: warnings are errors there too.
set(PELK_TEST_WARNINGS -Wall -Wextra -Werror)
