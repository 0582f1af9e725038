# `cmake --install` of the runner as the CMake package ryn_runner: the layer
# libraries, the public header ryn/test.hpp with the headers it includes
# under include/, the exported targets
# (ryn::runner, ryn::runner_main and the layers they stand on), the package
# configuration that finds their own dependencies again, and
# ryn_discover_tests; beside it the pkg-config files ryn_runner.pc and
# ryn_runner_main.pc for other build systems. cmake/RynRunnerPackage.cmake
# makes a Debian package of the same install tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RYN_RUNNER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ryn_runner)

# The runner's layer libraries, bottom to top; the pkg-config file links them
# in the reverse order.
set(RYN_RUNNER_LAYER_TARGETS ryn_runner_text ryn_runner_capture ryn_runner_failure ryn_runner_execution
                             ryn_runner_report ryn_runner_cli)

install(TARGETS ${RYN_RUNNER_LAYER_TARGETS} ryn_runner ryn_runner_main
        EXPORT ryn_runner_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The headers a suite includes: the public one and, followed through their
# quoted includes, the runner headers it needs; no header that only the
# runner's own sources include (failure_internal.hpp and the like).
set(RYN_PUBLIC_HEADERS)
set(RYN_HEADERS_TO_SCAN ryn/test.hpp)
while(RYN_HEADERS_TO_SCAN)
  list(POP_FRONT RYN_HEADERS_TO_SCAN header)
  if(header IN_LIST RYN_PUBLIC_HEADERS)
    continue()
  endif()
  list(APPEND RYN_PUBLIC_HEADERS ${header})
  if(header MATCHES "^ryn/")
    set(path ${PROJECT_SOURCE_DIR}/include/${header})
  else()
    set(path ${PROJECT_SOURCE_DIR}/${header})
  endif()
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "the public header includes ${header}, which does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"(runner|ryn)/[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND RYN_HEADERS_TO_SCAN ${included})
  endforeach()
endwhile()
foreach(header IN LISTS RYN_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  if(header MATCHES "^ryn/")
    install(FILES ${PROJECT_SOURCE_DIR}/include/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
  endif()
endforeach()
install(EXPORT ryn_runner_targets
        NAMESPACE ryn::
        FILE ryn_runner_targets.cmake
        DESTINATION ${RYN_RUNNER_CMAKE_DIR})

# The package configuration names the libbacktrace and libsupc++ archives
# this build used: they come with the compiler, so a project that finds the
# package with another compiler looks for its own first.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ryn_runnerConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/ryn_runnerConfig.cmake
                              INSTALL_DESTINATION ${RYN_RUNNER_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/ryn_runnerConfig.cmake
              ${PROJECT_SOURCE_DIR}/cmake/RynCompilerArchives.cmake
              ${PROJECT_SOURCE_DIR}/cmake/RynDiscoverTests.cmake
              ${PROJECT_SOURCE_DIR}/cmake/RynDiscoverTestsScript.cmake
        DESTINATION ${RYN_RUNNER_CMAKE_DIR})

# pkg-config files with every flag and library a suite needs, the same ones
# the exported targets carry: C++23, threads, the layer archives top to
# bottom, the compiler's libbacktrace and libsupc++ (found on its own library
# path, the shared C++ library first as in runner/failure/CMakeLists.txt),
# the terminfo library through its own pkg-config file, and the sanitizers
# this build used. Paths are relative to the file's own directory, so an
# install tree works wherever it is unpacked.
set(RYN_RUNNER_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH RYN_PC_PREFIX_FROM_PCDIR /${RYN_RUNNER_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" RYN_PC_PREFIX_FROM_PCDIR "${RYN_PC_PREFIX_FROM_PCDIR}")
set(RYN_PC_LAYER_LIBS "")
foreach(layer IN LISTS RYN_RUNNER_LAYER_TARGETS)
  string(PREPEND RYN_PC_LAYER_LIBS "-l${layer} ")
endforeach()
string(STRIP "${RYN_PC_LAYER_LIBS}" RYN_PC_LAYER_LIBS)
set(RYN_PC_SYSTEM_LIBS "-pthread")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND RYN_PC_SYSTEM_LIBS " -l${lib}")
endforeach()
set(RYN_PC_SANITIZE "")
if(RYN_SANITIZE)
  set(RYN_PC_SANITIZE " -fsanitize=${RYN_SANITIZE}")
endif()
foreach(pc IN ITEMS ryn_runner ryn_runner_main)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${RYN_RUNNER_PKGCONFIG_DIR})
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/RynRunnerPackage.cmake)
