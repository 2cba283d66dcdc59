# Refuses every #include whose path climbs with "..": such an include finds
# a header beside the module's own folder whatever the module's include
# folder holds, and so would pass over the direction of the layers.
#
#   cmake -DROOTS="dir|file|..." -P no_climbing_includes.cmake
#
# Each root ("|" between them) is a folder, searched for C++ sources and
# headers, or a file.
# Fails with one line per include found.
string(REPLACE "|" ";" roots "${ROOTS}")
set(found "")
foreach(root ${roots})
  if(IS_DIRECTORY ${root})
    file(GLOB_RECURSE files ${root}/*.cpp ${root}/*.h)
  else()
    set(files ${root})
  endif()
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\./")
    foreach(line ${lines})
      string(APPEND found "\n  ${f}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb with \"..\" (include the module's own path):${found}")
endif()
