# A configuration of the project with its tests but without Python 3 fails
# (the layering check needs it) instead of leaving the suite without the
# check. Configures a build of SOURCE in a scratch folder under TMPDIR, with
# the interpreter pointed at a file that does not exist, and removes it.
#   cmake -DSOURCE=<project root> -DGENERATOR=<generator> -P layers_need_python.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var SOURCE GENERATOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "layers_need_python.cmake needs -D${var}=...")
  endif()
endforeach()

set(base "$ENV{TMPDIR}")
if(base STREQUAL "")
  set(base "${CMAKE_CURRENT_BINARY_DIR}")
endif()
string(RANDOM LENGTH 12 tag)
set(scratch "${base}/morva-no-python-${tag}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${scratch} -G ${GENERATOR} -DMORVA_TESTS=ON -DMORVA_BENCH=OFF
          -DPython3_EXECUTABLE=${scratch}/no-python3
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
file(REMOVE_RECURSE ${scratch})

if(rc EQUAL 0)
  message(FATAL_ERROR "the configuration without Python 3 succeeded: the layering check would silently not run")
endif()
if(NOT out MATCHES "Could NOT find Python3")
  message(FATAL_ERROR "the configuration without Python 3 failed for another reason:\n${out}")
endif()
