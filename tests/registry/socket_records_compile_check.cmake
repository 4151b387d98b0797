# cmake -DCXX=<compiler> -DSOURCE_DIR=<repo> -DBINARY_DIR=<build> -DPROBE=<file> -P <this file>
#
# Compiles the probe once as it stands (it must build, or the refusals below would prove
# nothing) and once per wrong read, each of which must fail with the check's own reason.
set(flags -std=c++20 -fsyntax-only -I${SOURCE_DIR} -I${BINARY_DIR}/generated)

execute_process(COMMAND ${CXX} ${flags} ${PROBE}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the correct read does not build:\n${errors}")
endif()

foreach(case
    "KV_PROBE_WRONG_LAYOUT=socketIsReadThroughTheRecordTypeOfAnotherLayout"
    "KV_PROBE_SAME_BYTES_OTHER_LAYOUT=socketIsReadThroughTheRecordTypeOfAnotherLayout"
    "KV_PROBE_UNLISTED_KEY=socketKeyIsNotListedInSocketLayoutsManifest")
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 define)
  list(GET parts 1 reason)
  execute_process(COMMAND ${CXX} ${flags} -D${define} ${PROBE}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "${define}: a wrong socket read compiled")
  endif()
  string(FIND "${errors}" "${reason}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${define}: refused for another reason than ${reason}:\n${errors}")
  endif()
  message(STATUS "${define}: refused (${reason})")
endforeach()
