# Fails when `main` is not the first code of a linked image, at its load address: the host
# starts the image there.
# cmake -DELF=<image> -DREADELF=<arm-none-eabi-readelf> -DBASE=<0x...> [-DBIN=<raw image>] -P check-main-first.cmake
if(NOT ELF OR NOT READELF OR NOT BASE)
  message(FATAL_ERROR "usage: cmake -DELF=<image> -DREADELF=<readelf> -DBASE=<address> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
execute_process(COMMAND ${READELF} -s -W ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -s ${ELF} failed")
endif()
# readelf -s -W: "   Num:    Value  Size Type    Bind   Vis      Ndx Name"
if(NOT symbols MATCHES "\n +[0-9]+: +([0-9a-f]+) +[0-9]+ +FUNC +GLOBAL +[A-Z]+ +[0-9]+ +main\n")
  file(REMOVE ${ELF} ${BIN})
  message(FATAL_ERROR "${ELF} has no global function main (the image was removed)")
endif()
math(EXPR main_address "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR base "${BASE}" OUTPUT_FORMAT HEXADECIMAL)
if(NOT main_address STREQUAL base)
  file(REMOVE ${ELF} ${BIN})
  message(FATAL_ERROR "${ELF}: main is at ${main_address}, not first at ${base} (the image was removed)")
endif()
