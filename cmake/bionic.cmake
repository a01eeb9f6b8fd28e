# The parts of an Android link that an NDK would bring, made at configure time from the bionic
# tree (PELK_BIONIC_DIR, set by cmake/aarch64-linux-android.cmake):
# - libc.so, a stub made by cmake/libc_stub.cmake from libc.map.txt: what arm64 code may use at
#   API level 32 on the vendor surface, each symbol in its version node;
# - the C runtime objects, compiled from bionic's sources: crtbegin_so and crtend_so around a
#   shared library, crtbegin_dynamic and crtend_android around an executable, crtbrand (the note
#   naming the API level) in both.
# Every shared library and executable of the build is then linked the way the NDK's driver links
# one: its start objects, its own objects and libraries, the stub, its end object.
set(PELK_BIONIC_OUT ${PROJECT_BINARY_DIR}/bionic)
set(PELK_LIBC_STUB ${PELK_BIONIC_OUT}/libc.so)
set(crt_dir ${PELK_BIONIC_DIR}/libc/arch-common/bionic)
file(MAKE_DIRECTORY ${PELK_BIONIC_OUT})

list(TRANSFORM PELK_BIONIC_INCLUDE_DIRS PREPEND -isystem OUTPUT_VARIABLE bionic_includes)
# The compiler as the target sees it, for what is built here and for the tests' probes.
set(PELK_BIONIC_CC ${CMAKE_C_COMPILER} --target=${PELK_ANDROID_TRIPLE} -nostdinc ${bionic_includes})

set(PELK_LIBC_STUB_CC ${PELK_BIONIC_CC})
include(${CMAKE_CURRENT_LIST_DIR}/libc_stub.cmake)
pelk_make_libc_stub(${PELK_ANDROID_API} --llndk ${PELK_BIONIC_OUT})

# Each object: name | source | flags of its own.
set(crt_flags -O2 -fPIC -I${PELK_BIONIC_DIR}/libc -DPLATFORM_SDK_VERSION=${PELK_ANDROID_API})
foreach(object
    "crtbegin_so|crtbegin_so.c|"
    "crtend_so|crtend_so.S|-D__ASSEMBLY__"
    "crtbegin_dynamic|crtbegin.c|"
    "crtend_android|crtend.S|-D__ASSEMBLY__"
    "crtbrand|crtbrand.S|-D__ASSEMBLY__")
  string(REPLACE "|" ";" object "${object}")
  list(GET object 0 name)
  list(GET object 1 source)
  list(GET object 2 own_flags)
  execute_process(
    COMMAND ${PELK_BIONIC_CC} ${crt_flags} ${own_flags} -c ${crt_dir}/${source}
            -o ${PELK_BIONIC_OUT}/${name}.o
    COMMAND_ERROR_IS_FATAL ANY)
  set(PELK_${name} ${PELK_BIONIC_OUT}/${name}.o)
endforeach()

# Only bionic's headers and the compiler's own (the toolchain file names them): nothing of the
# build machine's C library. Compile options, so that the link lines don't carry them.
add_compile_options(-nostdinc $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)

foreach(lang C CXX)
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY
    "<CMAKE_${lang}_COMPILER> <CMAKE_SHARED_LIBRARY_${lang}_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_LIBRARY_CREATE_${lang}_FLAGS> <SONAME_FLAG><TARGET_SONAME> -o <TARGET> ${PELK_crtbegin_so} ${PELK_crtbrand} <OBJECTS> <LINK_LIBRARIES> ${PELK_LIBC_STUB} ${PELK_crtend_so}")
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -o <TARGET> ${PELK_crtbegin_dynamic} ${PELK_crtbrand} <OBJECTS> <LINK_LIBRARIES> ${PELK_LIBC_STUB} ${PELK_crtend_android}")
endforeach()
