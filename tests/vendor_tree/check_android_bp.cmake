# Android.bp and the CMake build of libpelk name the same sources, version script and flags.
#   cmake -DANDROID_BP=FILE -DCMAKE_SIDE=FILE -P check_android_bp.cmake
# CMAKE_SIDE holds what the CMake build uses, one "kind value" a line, as tests/vendor_tree
# writes it from the pelk target: kinds srcs, version_script, cflags and ldflags.
cmake_minimum_required(VERSION 3.25)

file(READ ${ANDROID_BP} bp)
string(REGEX REPLACE "//[^\n]*" "" bp "${bp}")

set(failures 0)
macro(refuse)
  string(CONCAT what ${ARGN})
  message(NOTICE "Android.bp: ${what}")
  math(EXPR failures "${failures} + 1")
endmacro()

# The quoted strings of a list property, or the one of a string property.
function(bp_strings property out)
  set(values "")
  if(bp MATCHES "(^|[^a-z_])${property}: *\\[([^]]*)\\]")
    string(REGEX MATCHALL "\"[^\"]*\"" values "${CMAKE_MATCH_2}")
  elseif(bp MATCHES "(^|[^a-z_])${property}: *(\"[^\"]*\")")
    set(values "${CMAKE_MATCH_2}")
  endif()
  list(TRANSFORM values REPLACE "^\"(.*)\"$" "\\1")
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "cc_library_shared *{" modules "${bp}")
list(LENGTH modules module_count)
if(NOT module_count EQUAL 1)
  refuse("holds ${module_count} cc_library_shared modules, not 1")
endif()

# What a vendor library needs that the CMake build has no word for.
foreach(check "name|libpelk" "stl|none" "export_include_dirs|include" "system_shared_libs|libc")
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 property)
  list(GET check 1 expected)
  bp_strings(${property} actual)
  if(NOT actual STREQUAL expected)
    refuse("${property} is '${actual}', not '${expected}'")
  endif()
endforeach()
if(NOT bp MATCHES "(^|[^a-z_])vendor: *true")
  refuse("not a vendor library (vendor: true)")
endif()

# Both sides as sorted "kind value" lines. C and C++ flags are one set, as the CMake build
# gives its options to every language.
bp_strings(srcs srcs)
bp_strings(version_script version_script)
bp_strings(cflags cflags)
bp_strings(cppflags cppflags)
bp_strings(ldflags ldflags)
list(APPEND cflags ${cppflags})

file(STRINGS ${CMAKE_SIDE} cmake_lines)
foreach(kind srcs version_script cflags ldflags)
  set(cmake_values "")
  foreach(line IN LISTS cmake_lines)
    if(line MATCHES "^${kind} (.*)$")
      list(APPEND cmake_values "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(bp_values ${${kind}})
  list(SORT cmake_values)
  list(SORT bp_values)
  if(NOT cmake_values STREQUAL bp_values)
    set(only_bp ${bp_values})
    set(only_cmake ${cmake_values})
    if(cmake_values)
      list(REMOVE_ITEM only_bp ${cmake_values})
    endif()
    if(bp_values)
      list(REMOVE_ITEM only_cmake ${bp_values})
    endif()
    refuse("${kind} differ from the CMake build: only in Android.bp: [${only_bp}], "
           "only in CMake: [${only_cmake}]")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "Android.bp is out of step with src/CMakeLists.txt")
endif()
message(STATUS "Android.bp: in step with the CMake build")
