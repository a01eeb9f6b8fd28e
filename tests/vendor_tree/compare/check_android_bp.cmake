# A module of Android.bp and its target in the CMake build name the same sources, version script
# and flags.
#   cmake -DANDROID_BP=FILE -DCMAKE_SIDE=FILE [-DMODULE=libpelk|pelkctl] -P check_android_bp.cmake
# CMAKE_SIDE holds what the CMake build uses, one "kind value" a line, as tests/vendor_tree
# writes it from the target: kinds srcs, version_script, cflags and ldflags. The module's side
# takes in the cc_defaults it names.
cmake_minimum_required(VERSION 3.25)

if(NOT MODULE)
  set(MODULE libpelk)
endif()
file(READ ${ANDROID_BP} bp)
string(REGEX REPLACE "//[^\n]*" "" bp "${bp}")

set(failures 0)
macro(refuse)
  string(CONCAT what ${ARGN})
  message(NOTICE "Android.bp: ${what}")
  math(EXPR failures "${failures} + 1")
endmacro()

# The quoted strings of a list property, or the one of a string property, in a module's TEXT.
function(bp_strings text property out)
  set(values "")
  if(text MATCHES "(^|[^a-z_])${property}: *\\[([^]]*)\\]")
    string(REGEX MATCHALL "\"([^\"\\]|\\\\.)*\"" values "${CMAKE_MATCH_2}")
  elseif(text MATCHES "(^|[^a-z_])${property}: *(\"[^\"]*\")")
    set(values "${CMAKE_MATCH_2}")
  endif()
  list(TRANSFORM values REPLACE "^\"(.*)\"$" "\\1")
  list(TRANSFORM values REPLACE "\\\\\"" "\"")
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "cc_library_shared *{" modules "${bp}")
list(LENGTH modules module_count)
if(NOT module_count EQUAL 1)
  refuse("holds ${module_count} cc_library_shared modules, not 1")
endif()

# The text of the module of TYPE named NAME: from its name, which comes first, to the brace that
# closes it.
function(bp_module type name out)
  string(FIND "${bp}" "${type} {\n    name: \"${name}\"," at)
  if(at LESS 0)
    message(FATAL_ERROR "Android.bp: no ${type} named ${name}")
  endif()
  string(SUBSTRING "${bp}" ${at} -1 text)
  string(FIND "${text}" "\n}" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A property of the module as Soong takes it from the module and the cc_defaults it names: a list
# holds the defaults' values, then the module's own; a string is the module's own, or else the
# defaults'.
function(module_property property out)
  bp_strings("${module}" ${property} own)
  set(values "")
  foreach(name IN LISTS defaults)
    bp_module(cc_defaults ${name} text)
    bp_strings("${text}" ${property} inherited)
    list(APPEND values ${inherited})
  endforeach()
  if(NOT property MATCHES "^(stl|version_script)$")
    list(APPEND values ${own})
  elseif(own)
    set(values ${own})
  endif()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

# What a vendor module needs that the CMake build has no word for.
if(MODULE STREQUAL "libpelk")
  set(type cc_library_shared)
  set(checks "stl|none" "export_include_dirs|include" "system_shared_libs|libc")
else()
  set(type cc_binary)
  set(checks "stl|none" "system_shared_libs|libc" "shared_libs|libpelk")
endif()
bp_module(${type} ${MODULE} module)
bp_strings("${module}" defaults defaults)
foreach(check IN LISTS checks)
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 property)
  list(GET check 1 expected)
  module_property(${property} actual)
  if(NOT actual STREQUAL expected)
    refuse("${property} is '${actual}', not '${expected}'")
  endif()
endforeach()
if(NOT module MATCHES "(^|[^a-z_])vendor: *true")
  refuse("not a vendor library (vendor: true)")
endif()

# Both sides as sorted "kind value" lines. C and C++ flags are one set, as the CMake build
# gives its options to every language.
module_property(srcs srcs)
module_property(version_script version_script)
module_property(cflags cflags)
module_property(cppflags cppflags)
module_property(ldflags ldflags)
list(APPEND cflags ${cppflags})

file(STRINGS ${CMAKE_SIDE} cmake_lines)
foreach(kind srcs version_script cflags ldflags)
  set(cmake_values "")
  foreach(line IN LISTS cmake_lines)
    if(line MATCHES "^${kind} (.*)$")
      list(APPEND cmake_values "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(bp_values "${${kind}}")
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
  message(FATAL_ERROR "Android.bp's ${MODULE} is out of step with the CMake build")
endif()
message(STATUS "Android.bp: ${MODULE} in step with the CMake build")
