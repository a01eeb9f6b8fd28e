# Instrumented builds of the same library sources, with the same built-in paths: sanitizers for
# the library and the tests, and coverage for the store file fuzzer. Included once the library
# target exists and before the tests are defined, so both get the same instrumentation. The
# options PELK_SANITIZE and PELK_FUZZ are declared in the root CMakeLists.txt.

if(PELK_SANITIZE)
  # A finding ends the process, so a test can't pass with a report in its output.
  set(PELK_SANITIZE_FLAGS -fsanitize=${PELK_SANITIZE} -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  target_compile_options(pelk PRIVATE ${PELK_SANITIZE_FLAGS})
  target_link_options(pelk PRIVATE -fsanitize=${PELK_SANITIZE})
  add_compile_options(${PELK_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${PELK_SANITIZE})
  # The runtimes intercept dlopen, so the library is then looked up from the runtime's object,
  # which a test binary's RUNPATH doesn't cover; an RPATH covers every lookup the process makes.
  add_link_options(-Wl,--disable-new-dtags)
  if(PELK_SANITIZE MATCHES "address")
    # The fortified __read_chk and __memcpy_chk bypass AddressSanitizer's interceptors; without
    # them every read into and copy out of the library's buffers is checked and reported by it.
    # (Written as two words: CMake drops a repeat of the library's own -U_FORTIFY_SOURCE.)
    target_compile_options(pelk PRIVATE "SHELL:-U _FORTIFY_SOURCE")
  endif()
endif()

if(PELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELK_FUZZ needs clang for C and C++ (the fuzz preset sets it)")
  endif()
  if(NOT PELK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "PELK_FUZZ needs PELK_SANITIZE with address, so a write past a table is caught")
  endif()
  target_compile_options(pelk PRIVATE -fsanitize=fuzzer-no-link)
endif()
