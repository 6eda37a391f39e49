# Runs a fuzz target once over every file of its corpus folder.
file(GLOB inputs ${CORPUS}/*)
if(NOT inputs)
  message(FATAL_ERROR "empty corpus ${CORPUS}")
endif()
execute_process(COMMAND ${TARGET} ${inputs} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz replay failed: ${rc}")
endif()
