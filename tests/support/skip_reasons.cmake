# Prints the reason of each GoogleTest case that skipped itself, after the run (CTest's post-test
# command). CTest reports such a case as "Skipped" without its output, or as "Passed" where its
# binary runs whole, so the reason would otherwise show only with -V. LOG: the run's log, which
# CTest still holds under a .tmp name while this runs. It never fails: a failing post-test
# command would fail the run.
set(log "${LOG}.tmp")
if(NOT EXISTS "${log}")
  set(log "${LOG}")
endif()
if(NOT EXISTS "${log}")
  return()
endif()

file(READ "${log}" text)
# A list's separator in the output would split one line in two.
string(REPLACE ";" "," text "${text}")
string(REGEX MATCHALL "\n[0-9]+/[0-9]+ Test: [^\n]*|\n\\[ RUN      \\] [^\n]*|\n[^\n]*:[0-9]+: Skipped\n[^\n]*"
  marks "${text}")

set(test "")
set(case "")
set(said "")
foreach(mark IN LISTS marks)
  if(mark MATCHES "^\n[0-9]+/[0-9]+ Test: (.*)$")
    # A parameterised case's name carries GoogleTest's "  # GetParam() = ..." after it.
    string(REGEX REPLACE "  # .*" "" test "${CMAKE_MATCH_1}")
  elseif(mark MATCHES "^\n\\[ RUN      \\] (.*)$")
    set(case "${CMAKE_MATCH_1}")
  elseif(mark MATCHES "^\n[^\n]*: Skipped\n(.*)$")
    set(where "${test}")
    if(NOT case STREQUAL test)
      string(APPEND where ", ${case}")
    endif()
    set(reason "${CMAKE_MATCH_1}")
    if(reason STREQUAL "")
      set(reason "(no reason given)")
    endif()
    string(APPEND said "  ${where}: ${reason}\n")
  endif()
endforeach()
if(said)
  message(NOTICE "Cases that skipped themselves, and why:\n${said}")
endif()
