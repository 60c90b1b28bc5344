# Runs the canary on its one bad input: the run must fail, and fail for the undefined behaviour.
execute_process(COMMAND ${CANARY} ${INPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "Undefined behaviour passed with exit status 0:\n${out}")
endif()
if(NOT out MATCHES "runtime error: signed integer overflow")
  message(FATAL_ERROR "The run failed, but not for the undefined behaviour:\n${out}")
endif()
