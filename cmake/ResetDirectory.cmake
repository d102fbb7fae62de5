# cmake -DDIR=<folder> -P ResetDirectory.cmake: leaves DIR existing and empty.
if(NOT DIR)
  message(FATAL_ERROR "ResetDirectory.cmake: DIR is not set")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
