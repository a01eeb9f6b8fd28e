# Cross build for 64-bit Arm Linux with Debian's toolchain (g++-aarch64-linux-gnu), with the
# programs the build makes run under Debian's user-mode emulator (qemu-user) so that CTest runs
# the whole suite as arm64 code.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PELK_TARGET_TRIPLE aarch64-linux-gnu)
set(PELK_TARGET_SYSROOT /usr/${PELK_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${PELK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELK_TARGET_TRIPLE}-g++)

# Libraries, headers and packages come from the target's trees only (the cross tree, and any
# given with -DCMAKE_FIND_ROOT_PATH, such as an installed libpelk); programs (the emulator,
# readelf, pkg-config) are the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH ${PELK_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# PELK_ARM64_ROOT names a Debian arm64 root (tests/vm's) whose packages the build also takes, as
# libfuse3 for the power-cut test's recorder, which the cross tree lacks; its pkg-config files are
# read in place of the build machine's.
if(PELK_ARM64_ROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PELK_ARM64_ROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PELK_ARM64_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
    ${PELK_ARM64_ROOT}/usr/lib/${PELK_TARGET_TRIPLE}/pkgconfig:${PELK_ARM64_ROOT}/usr/share/pkgconfig)
endif()

# Tests run on an arm64 kernel (tests/vm) start the built programs themselves; otherwise each runs
# under the user-mode emulator, and -L makes it take the target's dynamic loader and libraries
# from the cross tree.
option(PELK_ON_ARM64_KERNEL "The tests run on an arm64 kernel, not under qemu-aarch64" OFF)
if(NOT PELK_ON_ARM64_KERNEL)
  find_program(PELK_QEMU_AARCH64 qemu-aarch64)
  if(NOT PELK_QEMU_AARCH64)
    # A build program named only so that CMake, stopped here, adds no error of its own about it.
    set(CMAKE_MAKE_PROGRAM none)
    message(FATAL_ERROR
      "qemu-aarch64 not found: install Debian's qemu-user (sh deps/install.sh arm64)")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELK_QEMU_AARCH64} -L ${PELK_TARGET_SYSROOT})
endif()

# Debian ships GoogleTest built for the build machine only. For the target it is built from
# Debian's sources, behind the same find_package(GTest) that a native build uses.
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/target-gtest CACHE PATH "GoogleTest for the target")
