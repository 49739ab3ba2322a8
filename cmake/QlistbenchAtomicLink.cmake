# A link cut short (Ctrl+C, a kill of the build's group, kill -9) leaves a
# truncated or empty program behind, newer than its objects, which make then
# takes as up to date: every later build "succeeds" with a program that cannot
# run. Linking to a temporary name and renaming it into place means the
# program's name only ever holds a whole link, so make relinks what was cut.
# The Makefile generator only: it runs each rule's commands in turn, and the
# rename is atomic on the build folder's file system.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  foreach(lang IN ITEMS C CXX)
    set(rule "${CMAKE_${lang}_LINK_EXECUTABLE}")
    if(rule MATCHES "-o <TARGET> " AND NOT rule MATCHES "<TARGET>\\.part")
      string(REPLACE "-o <TARGET> " "-o <TARGET>.part " rule "${rule}")
      list(APPEND rule "<CMAKE_COMMAND> -E rename <TARGET>.part <TARGET>")
      set(CMAKE_${lang}_LINK_EXECUTABLE "${rule}")
    endif()
  endforeach()
endif()
