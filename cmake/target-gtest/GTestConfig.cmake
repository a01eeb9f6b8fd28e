# find_package(GTest) for a cross build: GoogleTest and GoogleMock built for the target from
# Debian's sources (package googletest), once per build tree, with the GTest:: names of the
# installed package. Nothing of it is installed with the library.
set(PELK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${PELK_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${PELK_GOOGLETEST_SOURCE} "
                        "(Debian: apt-get install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${PELK_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

set(GTest_FOUND TRUE)
