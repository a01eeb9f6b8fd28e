# The libc.so stub an Android link is held to: what arm64 code may use at an API level, each
# symbol in its version node, made by cmake/make_libc_stub.py from bionic's libc.map.txt
# (PELK_BIONIC_DIR) at configure time. Both the bionic build (cmake/bionic.cmake), which links
# against it, and the Soong check (tests/soong), whose Soong-linked libpelk.so the ABI check
# holds to it, make theirs here. PELK_LIBC_STUB_CC is the clang command that compiles and links
# it, targeting arm64 Android (the stub includes no header, so any clang of that target will do).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PELK_LIBC_STUB_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/make_libc_stub.py)

# Makes OUT_DIR/libc.so, the stub for API level API; SURFACE is --llndk for the vendor surface,
# or empty for an app's.
function(pelk_make_libc_stub api surface out_dir)
  set(map ${PELK_BIONIC_DIR}/libc/libc.map.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map} ${PELK_LIBC_STUB_SCRIPT})
  file(MAKE_DIRECTORY ${out_dir})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PELK_LIBC_STUB_SCRIPT} --arch arm64 --api ${api} ${surface}
            ${map} ${out_dir}/libc_stub.c ${out_dir}/libc_stub.map
    COMMAND_ERROR_IS_FATAL ANY)
  # The stub's functions have no real signatures, so the compiler must not take them for its
  # built-ins.
  execute_process(
    COMMAND ${PELK_LIBC_STUB_CC} -fPIC -fno-builtin -w -shared -nostdlib -fuse-ld=lld
            -Wl,-soname,libc.so -Wl,--version-script=${out_dir}/libc_stub.map
            ${out_dir}/libc_stub.c -o ${out_dir}/libc.so
    COMMAND_ERROR_IS_FATAL ANY)
endfunction()
