cmake_minimum_required(VERSION 3.25)
# Compiles every header with an extern "C" block as C, so that the C API stays usable from C.
#   cmake -DROOT=<source tree> -DCC=<C compiler> -DWORK=<scratch dir> [-DINCLUDES=a;b] -P check_c_headers.cmake
if(NOT ROOT OR NOT CC OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DROOT=... -DCC=... -DWORK=... -P check_c_headers.cmake")
endif()

file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE "${ROOT}"
  "${ROOT}/common/*.h" "${ROOT}/report/*.h" "${ROOT}/updater/*.h" "${ROOT}/app/*.h" "${ROOT}/tools/*.h")
set(include_flags "-I${ROOT}")
foreach(dir ${INCLUDES})
  list(APPEND include_flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")

set(failed "")
set(checked 0)
foreach(header ${headers})
  file(STRINGS "${ROOT}/${header}" c_api REGEX "extern \"C\"")
  if(NOT c_api)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(MAKE_C_IDENTIFIER "${header}" name)
  file(WRITE "${WORK}/${name}.c" "#include \"${header}\"\n")
  execute_process(
    COMMAND "${CC}" -std=c11 -fsyntax-only -Wall -Wextra -Werror ${include_flags} "${WORK}/${name}.c"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(APPEND failed "--- ${header}\n${out}")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no extern \"C\" headers found under ${ROOT}")
endif()
if(failed)
  message(FATAL_ERROR "headers that do not compile as C:\n${failed}")
endif()
message(STATUS "${checked} C API headers compile as C")
