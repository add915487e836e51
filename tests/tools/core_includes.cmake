# Fails when a file of core/ includes a header of another top-level folder: the core
# runtime builds on nothing of the daemon's areas (net, notify, sim, snmp, usbserver,
# web, wireless, daemon). Quoted includes only: <net/if.h> and the like are the system's.
# Run as: cmake -DSOURCE_DIR=<source root> -P core_includes.cmake
file(GLOB core_files ${SOURCE_DIR}/core/*.h ${SOURCE_DIR}/core/*.cpp)
set(found "")
foreach(path IN LISTS core_files)
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS lines)
        string(REGEX MATCH "include[ \t]*\"([^\"/]+)/" match "${line}")
        set(folder ${CMAKE_MATCH_1})
        if(NOT folder STREQUAL "core" AND IS_DIRECTORY ${SOURCE_DIR}/${folder})
            file(RELATIVE_PATH name ${SOURCE_DIR} ${path})
            string(APPEND found "  ${name}: ${line}\n")
        endif()
    endforeach()
endforeach()
if(found)
    message(FATAL_ERROR "core/ includes headers of other top-level folders:\n${found}")
endif()
message(STATUS "core/ includes only core/ headers")
