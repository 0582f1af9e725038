# The Debian package of the runner (`make package`, or `cpack -G DEB` in a
# build directory): the install tree of cmake/RynRunnerInstall.cmake under
# /usr, that is the headers, the layer archives, the CMake package and the
# pkg-config files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ryn-runner-dev)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "RYN21 driver team <ryn21-driver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Unit-test runner of the RYN21 driver self-test: archives, headers, CMake and pkg-config files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The archives link the terminfo library and the compiler's own libbacktrace
# and libsupc++, which come with the C++ library's development package of the
# compiler that built them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libncurses-dev")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(REGEX MATCH "^[0-9]+" RYN_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libgcc-${RYN_GCC_MAJOR}-dev, libstdc++-${RYN_GCC_MAJOR}-dev")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkg-config, cmake")
# Only the install tree: no source package of the whole repository.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
