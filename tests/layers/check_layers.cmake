cmake_minimum_required(VERSION 3.25)
# Fails when a source folder includes a header from a layer above it.
#   cmake -DROOT=<source tree> -P check_layers.cmake
# Layers: common <- report <- updater <- app. tools/ use the layers below app/; the simulators'
# device side uses only common's constants, so that it cannot share the client's framing code.
# Each rule: folder, then the include prefixes it may use. The first rule whose folder holds a file
# applies to it, so nested folders come before their parents.
set(HELIXPORT_LAYER_RULES
  "common:common/"
  "report:report/"
  "updater:updater/,report/,common/"
  "app:app/,updater/,report/,common/"
  "tools/sim:tools/sim/,common/vProtocol.h,common/vError.h"
  "tools:tools/,updater/,report/,common/"
)
# An include names a project header when it begins with one of these folders.
set(project_folders "common|report|updater|app|tools|tests|bench")

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_layers.cmake")
endif()

set(violations "")
set(checked 0)
set(claimed "")
foreach(rule ${HELIXPORT_LAYER_RULES})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}"
    "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.hpp" "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/*.cpp")
  foreach(file ${files})
    if(file IN_LIST claimed)
      continue()
    endif()
    list(APPEND claimed "${file}")
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "^(${project_folders})/")
        continue()
      endif()
      set(ok FALSE)
      foreach(prefix ${allowed})
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(NOT ok)
        string(APPEND violations "  ${file} includes \"${header}\" (${folder}/ may use: ${allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no sources found under ${ROOT}")
endif()
if(violations)
  message(FATAL_ERROR "includes from a layer above:\n${violations}")
endif()
message(STATUS "${checked} files keep their layers")
