# Runs PROGRAM with LH_GUARDED_PASSWORD_WINDOW set to GUARD (unset when empty) and optional ARG,
# with no display at all, so any attempt to open a window fails; requires exit code 0 and no output
# on either stream.
if(GUARD)
  set(ENV{LH_GUARDED_PASSWORD_WINDOW} "${GUARD}")
else()
  unset(ENV{LH_GUARDED_PASSWORD_WINDOW})
endif()
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
set(args)
if(ARG)
  list(APPEND args "${ARG}")
endif()
execute_process(COMMAND "${PROGRAM}" ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "exit code ${rc}, stderr: ${err}")
endif()
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected output: [${out}] [${err}]")
endif()
