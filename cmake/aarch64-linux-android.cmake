# Build for the target itself, 64-bit Arm Android at API level 32, on a machine without an NDK:
# Debian's clang and lld, bionic's own headers, its C runtime objects compiled from their sources
# and a link-time libc.so stub made from bionic's libc.map.txt (see cmake/bionic.cmake). The
# programs built can't run here; what can be checked is the built files.
#
# PELK_BIONIC_DIR is the bionic tree the files come from (its README says what it holds).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# CMake's own Android platform files look for an NDK; the target is named to clang instead.
set(PELK_BIONIC ON)
set(PELK_ANDROID_API 32)
set(PELK_ANDROID_TRIPLE aarch64-linux-android${PELK_ANDROID_API})

if(NOT PELK_BIONIC_DIR)
  set(PELK_BIONIC_DIR ${CMAKE_CURRENT_LIST_DIR}/../../shared/bionic)
endif()
set(PELK_BIONIC_DIR ${PELK_BIONIC_DIR} CACHE PATH "bionic's headers, libc.map.txt and crt sources")
get_filename_component(PELK_BIONIC_DIR ${PELK_BIONIC_DIR} ABSOLUTE)
# The compiler checks run in projects of their own, which see only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELK_BIONIC_DIR)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${PELK_ANDROID_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${PELK_ANDROID_TRIPLE})

# A setup fault stops the configure at its one message. The compilers are named above, and a
# build program is named here, only so that CMake, stopped before it looked for them, doesn't add
# errors of its own about them.
macro(pelk_android_setup_fault text)
  set(CMAKE_MAKE_PROGRAM none)
  message(FATAL_ERROR ${text})
endmacro()
if(NOT EXISTS ${PELK_BIONIC_DIR}/libc/libc.map.txt)
  pelk_android_setup_fault("no bionic tree at ${PELK_BIONIC_DIR} (no libc/libc.map.txt). The \
android-arm64 build needs bionic, Android's C library: the bionic project of an Android source \
tree for API level 32 (libc/include and libc/kernel's headers, libc/libc.map.txt and the crt \
sources in libc/arch-common/bionic). It is no part of this project: put it at ../shared/bionic \
beside the project, or configure with -DPELK_BIONIC_DIR=DIR.")
endif()
find_program(CMAKE_READELF NAMES llvm-readelf-14 llvm-readelf)
if(NOT CMAKE_READELF)
  pelk_android_setup_fault("llvm-readelf-14 not found: install Debian's llvm-14 \
(sh deps/install.sh android)")
endif()

# bionic's headers and the compiler's own (cmake/bionic.cmake adds -nostdinc to leave out the
# build machine's). With the target named, clang turns on bionic's API-level guards and its
# FORTIFY forms.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE PELK_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(PELK_BIONIC_INCLUDE_DIRS
  ${PELK_CLANG_RESOURCE_DIR}/include
  ${PELK_BIONIC_DIR}/libc/include
  ${PELK_BIONIC_DIR}/libc/kernel/uapi
  ${PELK_BIONIC_DIR}/libc/kernel/uapi/asm-arm64
  ${PELK_BIONIC_DIR}/libc/kernel/android/uapi
)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${PELK_BIONIC_INCLUDE_DIRS})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${PELK_BIONIC_INCLUDE_DIRS})

# lld, and nothing linked in that the link line doesn't name: cmake/bionic.cmake puts the crt
# objects and the stub around every shared library's and executable's objects.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-fuse-ld=lld -nostdlib -pie -Wl,--dynamic-linker=/system/bin/linker64")
# Without crt objects and a libc the compiler checks can't link a program: they compile only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH ${PELK_BIONIC_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
