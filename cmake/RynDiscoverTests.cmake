# ryn_discover_tests: every check of a runner executable as a CTest test.
#
#   ryn_discover_tests(TARGET
#                      [TEST_PREFIX prefix]
#                      [EXTRA_ARGS arg...]
#                      [WORKING_DIRECTORY dir]
#                      [DISCOVERY_TIMEOUT seconds]
#                      [PROPERTIES name value...])
#
# After each build of TARGET, its JSON listing (`--list --format json`) is
# read and every check becomes a CTest test named TEST_PREFIX + the check's
# name, running `TARGET --exact NAME EXTRA_ARGS...`, with the PROPERTIES
# given here. The shard and name-filter settings of distributing build
# systems (TEST_TOTAL_SHARDS, TEST_SHARD_INDEX, TESTBRIDGE_TEST_ONLY) are
# kept away from the listing and from every test, which is one check and
# must run it; ctest splits the tests itself (`ctest -I START,END,STRIDE`).
# An ignored check is registered DISABLED. Each test carries the
# check's source file (absolute; a relative path is taken from the top source
# directory) and line as its backtrace, where CTest keeps the position of a
# test's definition: `ctest --show-only=json-v1` and the IDEs that read it
# show them. Until TARGET is built, CTest shows one failing test
# TARGET_NOT_BUILT in their place.

function(ryn_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT"
                        "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ryn_discover_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "ryn_discover_tests: ${target} is not a target")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_ryn)
  set(tests_file ${base}_tests.cmake)
  set(include_file ${base}_include.cmake)
  # The arguments travel to the script as one file, so that no value is split
  # or unquoted on the way through a command line.
  set(args_file ${base}_discovery_args.cmake)
  set(arg_lines "")
  foreach(name IN ITEMS TEST_PREFIX EXTRA_ARGS WORKING_DIRECTORY DISCOVERY_TIMEOUT PROPERTIES)
    string(APPEND arg_lines "set(RYN_${name} [==[${arg_${name}}]==])\n")
  endforeach()
  string(APPEND arg_lines "set(RYN_SOURCE_ROOT [==[${CMAKE_SOURCE_DIR}]==])\n")
  string(APPEND arg_lines "set(RYN_TESTS_FILE [==[${tests_file}]==])\n")
  string(APPEND arg_lines "set(RYN_TARGET [==[${target}]==])\n")
  string(APPEND arg_lines "set(RYN_EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])\n")
  file(GENERATE OUTPUT ${args_file}
       CONTENT "${arg_lines}set(RYN_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])\n")

  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RynDiscoverTestsScript.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D RYN_ARGS_FILE=${args_file} -P ${script}
    BYPRODUCTS ${tests_file}
    COMMENT "Listing the checks of ${target} for CTest"
    VERBATIM)

  # A changed script or argument list lists the checks again: it relinks.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${args_file})

  file(WRITE ${include_file}
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${CMAKE_COMMAND}]==] -D [==[RYN_NOT_BUILT=${target}]==]"
    " -P [==[${script}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
