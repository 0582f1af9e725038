# Run by ryn_discover_tests after each build of a runner executable
# (cmake -D RYN_ARGS_FILE=... -P RynDiscoverTestsScript.cmake): reads the
# executable's JSON listing and writes the CTest file that registers one
# test per check.
#
# Run as the stand-in test of an executable not built yet
# (cmake -D RYN_NOT_BUILT=TARGET -P RynDiscoverTestsScript.cmake), it fails
# saying so.
cmake_minimum_required(VERSION 3.25)
if(DEFINED RYN_NOT_BUILT)
  message(FATAL_ERROR "${RYN_NOT_BUILT} is not built yet; its checks become CTest tests when it is")
endif()
include(${RYN_ARGS_FILE})

# A bracket argument that cannot end inside `text`.
function(ryn_bracket out text)
  set(equals "=")
  while(text MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[${text}]${equals}]" PARENT_SCOPE)
endfunction()

# The listing is unstable output, unlocked for this one run. The settings of
# distributing build systems are dropped for it: a build that runs inside a
# sharded job, or with a name filter set, must still register every check.
# The runner's own settings stay as the build found them (the listing reads
# none of them).
set(protocol_settings TEST_TOTAL_SHARDS TEST_SHARD_INDEX TEST_SHARD_STATUS_FILE TESTBRIDGE_TEST_ONLY
    TEST_PREMATURE_EXIT_FILE)
list(TRANSFORM protocol_settings PREPEND "--unset=" OUTPUT_VARIABLE unset_protocol_settings)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${unset_protocol_settings} RYN_TEST_UNSTABLE=1
          ${RYN_EMULATOR} ${RYN_EXECUTABLE} --list --format json -Z unstable-options
  WORKING_DIRECTORY ${RYN_WORKING_DIRECTORY}
  TIMEOUT ${RYN_DISCOVERY_TIMEOUT}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${RYN_TESTS_FILE})
  message(FATAL_ERROR "ryn_discover_tests: listing the checks of ${RYN_EXECUTABLE} failed (${status}):\n"
                      "${listing}${errors}")
endif()

ryn_bracket(executable "${RYN_EXECUTABLE}")
set(command_tail "")
foreach(arg IN LISTS RYN_EXTRA_ARGS)
  ryn_bracket(quoted "${arg}")
  string(APPEND command_tail " ${quoted}")
endforeach()
set(properties "")
foreach(item IN LISTS RYN_PROPERTIES)
  ryn_bracket(quoted "${item}")
  string(APPEND properties " ${quoted}")
endforeach()
ryn_bracket(directory "${RYN_WORKING_DIRECTORY}")
ryn_bracket(unset_in_tests "TEST_TOTAL_SHARDS=unset:;TEST_SHARD_INDEX=unset:;TESTBRIDGE_TEST_ONLY=unset:")

set(content "# Written by ryn_discover_tests from the listing of ${RYN_TARGET}; do not edit.\n")
set(count 0)
# One JSON object per line. The lines are walked by position, not as a CMake
# list, so that a ';' in a name stays part of the name.
string(LENGTH "${listing}" remaining)
while(remaining GREATER 0)
  string(FIND "${listing}" "\n" end)
  if(end EQUAL -1)
    set(line "${listing}")
    set(listing "")
  else()
    string(SUBSTRING "${listing}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${listing}" ${next} -1 listing)
  endif()
  string(LENGTH "${listing}" remaining)
  if(line STREQUAL "")
    continue()
  endif()
  string(JSON event ERROR_VARIABLE json_error GET "${line}" event)
  if(json_error)
    message(FATAL_ERROR "ryn_discover_tests: ${RYN_EXECUTABLE} listed a line that is not JSON: ${line}")
  endif()
  if(NOT event STREQUAL "discovered")
    continue()
  endif()
  string(JSON name GET "${line}" name)
  string(JSON ignored GET "${line}" ignore)
  string(JSON reason GET "${line}" ignore_message)
  string(JSON source GET "${line}" source_path)
  string(JSON source_line GET "${line}" start_line)
  if(NOT source STREQUAL "" AND NOT IS_ABSOLUTE "${source}")
    set(source "${RYN_SOURCE_ROOT}/${source}")
  endif()

  ryn_bracket(test_name "${RYN_TEST_PREFIX}${name}")
  ryn_bracket(exact_name "${name}")
  # CTest keeps a test's source position in its backtrace, the one property
  # that `ctest --show-only=json-v1` (and the IDEs that read it) show for it.
  ryn_bracket(position "${source};${source_line};${name}")
  # Each test is one check: a shard split or a name filter from the
  # environment around ctest could only make it run nothing and pass.
  string(APPEND content
    "add_test(${test_name} ${executable} --exact ${exact_name}${command_tail})\n"
    "set_tests_properties(${test_name} PROPERTIES WORKING_DIRECTORY ${directory}"
    " ENVIRONMENT_MODIFICATION ${unset_in_tests}")
  if(NOT source STREQUAL "")
    string(APPEND content " _BACKTRACE_TRIPLES ${position}")
  endif()
  if(ignored)
    string(APPEND content " DISABLED TRUE")
  endif()
  string(APPEND content "${properties})\n")
  math(EXPR count "${count} + 1")
endwhile()

file(WRITE ${RYN_TESTS_FILE} "${content}")
