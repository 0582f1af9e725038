# The two archives the runner links that come with the GNU compiler rather
# than with the system: libbacktrace, which symbolizes failure backtraces,
# and the static libsupc++, whose demangler that hands its text to a callback
# instead of allocating it (__gcclibcxx_demangle_callback) the report of a
# fatal signal uses inside the signal handler. Used by the main build, the
# fuzz and bench projects and the installed package configuration.
#
#   ryn_find_compiler_archives(COMPILER <compiler>
#                              [FALLBACK_BACKTRACE <path>] [FALLBACK_SUPCXX <path>]
#                              [TARGETS <backtrace-target> <supcxx-target>])
#
# Asks <compiler> where each archive is (-print-file-name) and sets, in the
# caller's scope, RYN_LIBBACKTRACE and RYN_LIBSUPCXX to their full paths.
# Where the compiler has none, the FALLBACK path is taken when it exists.
# RYN_COMPILER_ARCHIVES_ERROR is empty when both were found, and otherwise the
# message that names the first one missing. With TARGETS, each archive found
# becomes an imported static library of that name (one that exists already
# is left as it is).
function(ryn_find_compiler_archives)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPILER;FALLBACK_BACKTRACE;FALLBACK_SUPCXX" "TARGETS")
  set(error "")
  foreach(kind IN ITEMS BACKTRACE SUPCXX)
    set(target "")
    if(kind STREQUAL "BACKTRACE")
      set(file libbacktrace.a)
      if(arg_TARGETS)
        list(GET arg_TARGETS 0 target)
      endif()
    else()
      set(file libsupc++.a)
      if(arg_TARGETS)
        list(GET arg_TARGETS 1 target)
      endif()
    endif()
    set(path "")
    if(arg_COMPILER)
      execute_process(COMMAND ${arg_COMPILER} -print-file-name=${file}
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    # Without the archive the compiler echoes the bare file name.
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      set(path "${arg_FALLBACK_${kind}}")
    endif()
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      set(path "")
      if(NOT error)
        set(error "${file}, which the runner links, is not found next to the C++ compiler ${arg_COMPILER}")
      endif()
    elseif(target AND NOT TARGET ${target})
      add_library(${target} STATIC IMPORTED)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${path}")
    endif()
    set(RYN_LIB${kind} "${path}" PARENT_SCOPE)
  endforeach()
  set(RYN_COMPILER_ARCHIVES_ERROR "${error}" PARENT_SCOPE)
endfunction()
