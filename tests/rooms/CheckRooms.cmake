# The application's rooms depend on one another one way: a file under ROOT includes the headers
# of its own room and of the rooms before it in ROOMS, never of one after it. A room is the first
# folder under ROOT ("." for the files directly in ROOT); a room missing from ROOMS is a fault
# too, so a new folder has to be given its place.
#
#   cmake -DROOT=src/VorlixMenuBar -DROOMS=Desktop,Icon,...,.,Snapshot -P CheckRooms.cmake
#
# Each fault is one line "rooms: <file>: ..." on standard error; any fault fails the run.
if(NOT IS_DIRECTORY "${ROOT}" OR NOT ROOMS)
    message(FATAL_ERROR "CheckRooms.cmake needs -DROOT=<folder> and -DROOMS=<room,room,...>")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
string(REPLACE "," ";" rooms "${ROOMS}")

# The room of a path relative to ROOT.
function(room_of path out)
    if(path MATCHES "^([^/]+)/")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    else()
        set(${out} "." PARENT_SCOPE)
    endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.hpp")
if(NOT files)
    message(FATAL_ERROR "rooms: no source files under ${ROOT}")
endif()

set(faults 0)
foreach(file IN LISTS files)
    room_of("${file}" room)
    list(FIND rooms "${room}" rank)
    if(rank EQUAL -1)
        message(NOTICE "rooms: ${file}: the room ${room} is not in the order")
        math(EXPR faults "${faults} + 1")
        continue()
    endif()
    file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"VorlixMenuBar/")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"VorlixMenuBar/([^\"]+)\".*$" "\\1"
            included "${line}")
        room_of("${included}" includedRoom)
        list(FIND rooms "${includedRoom}" includedRank)
        if(includedRank EQUAL -1)
            message(NOTICE "rooms: ${file}: includes VorlixMenuBar/${included}, "
                "whose room ${includedRoom} is not in the order")
            math(EXPR faults "${faults} + 1")
        elseif(includedRank GREATER rank)
            message(NOTICE "rooms: ${file}: includes VorlixMenuBar/${included}, "
                "of the room ${includedRoom}, which comes after ${room}")
            math(EXPR faults "${faults} + 1")
        endif()
    endforeach()
endforeach()

string(REPLACE ";" " < " order "${rooms}")
if(faults GREATER 0)
    message(FATAL_ERROR "rooms: ${faults} includes or files go against the order ${order}")
endif()
message(STATUS "rooms: every include runs one way, ${order}")
