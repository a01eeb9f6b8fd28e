# find_package for what the tests and the benchmark build on, stopping at one message that names
# the Debian packages to install (deps/default.txt lists them) rather than CMake's account of its
# search, which names cache variables.
include_guard(GLOBAL)

macro(pelk_find_package name debian_packages)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install Debian's ${debian_packages} "
      "(sh deps/install.sh default), or configure with -DPELK_BUILD_TESTS=OFF to build the "
      "library and pelkctl alone")
  endif()
endmacro()
