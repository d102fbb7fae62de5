# tarq_generate_classes(<library> <target>
#                       HEADERS <header>... SOURCES <source>...)
# Runs the class generator for <library> ("nodes" or "instrs"): HEADERS are
# written below the build's include folder, SOURCES into the current build
# folder. <target> makes them; TARQ_GENERATED_SOURCES names the sources to
# compile.
set(TARQ_CLASSGEN_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB TARQ_CLASSGEN_SCRIPTS CONFIGURE_DEPENDS ${TARQ_CLASSGEN_DIR}/*.py)

function(tarq_generate_classes library target)
  cmake_parse_arguments(ARG "" "" "HEADERS;SOURCES" ${ARGN})
  set(outputs)
  foreach(header ${ARG_HEADERS})
    list(APPEND outputs ${PROJECT_BINARY_DIR}/include/${header})
  endforeach()
  set(sources)
  foreach(source ${ARG_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_BINARY_DIR}/${source})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs} ${sources}
    COMMAND ${Python3_EXECUTABLE} ${TARQ_CLASSGEN_DIR}/classgen.py ${library}
            ${PROJECT_BINARY_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}
    DEPENDS ${TARQ_CLASSGEN_SCRIPTS}
    COMMENT "Generating the ${library} classes from the catalogue of kinds"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${outputs} ${sources})
  set(TARQ_GENERATED_SOURCES ${sources} PARENT_SCOPE)
endfunction()
