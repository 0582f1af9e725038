# `cmake --install` of the runner as the CMake package ryn_runner: the layer
# libraries, their headers under include/runner/, the exported targets
# (ryn::runner, ryn::runner_main and the layers they stand on), the package
# configuration that finds their own dependencies again, and
# ryn_discover_tests.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RYN_RUNNER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ryn_runner)

install(TARGETS ryn_runner_text ryn_runner_capture ryn_runner_execution ryn_runner_report
                ryn_runner_cli ryn_runner ryn_runner_main
        EXPORT ryn_runner_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/runner/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/runner
        FILES_MATCHING PATTERN "*.hpp")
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
