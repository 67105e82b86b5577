# The rooms check on a small tree with known faults: it must fail and name exactly the faults
# listed in the tree's expected.txt, no fewer and no more.
#
#   cmake -DCHECK=CheckRooms.cmake -DROOT=<fixture tree> -DROOMS=<room,...> -P RoomsCheckTest.cmake
execute_process(
    COMMAND "${CMAKE_COMMAND}" -DROOT=${ROOT} -DROOMS=${ROOMS} -P "${CHECK}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
if(result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with faults:\n${output}${errors}")
endif()

string(REGEX MATCHALL "rooms: [^\n]*" said "${errors}")
# The summary line is not one of the faults.
list(FILTER said EXCLUDE REGEX "go against the order")
file(STRINGS "${ROOT}/expected.txt" expected)
list(SORT said)
list(SORT expected)
if(NOT said STREQUAL expected)
    string(REPLACE ";" "\n  " said "${said}")
    string(REPLACE ";" "\n  " expected "${expected}")
    message(FATAL_ERROR "the check named\n  ${said}\nwhere the tree has\n  ${expected}")
endif()
