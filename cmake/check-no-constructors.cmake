# Fails when a linked image has global constructors: every global of the firmware must be
# constant-initialised, since nothing runs constructors before `main`.
# cmake -DELF=<image> -DREADELF=<arm-none-eabi-readelf> [-DBIN=<raw image>] -P check-no-constructors.cmake
# On failure the image (and the raw image made from it) is removed, so that no stale one is used.
if(NOT ELF OR NOT READELF)
  message(FATAL_ERROR "usage: cmake -DELF=<image> -DREADELF=<readelf> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
execute_process(COMMAND ${READELF} -S -W ${ELF}
  OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} -S ${ELF} failed")
endif()
# readelf -S -W: "  [Nr] Name Type Address Off Size ES Flg Lk Inf Al"
string(REPLACE "\n" ";" lines "${sections}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "\\] +(\\.init_array|\\.preinit_array|\\.ctors)[^ ]* +[A-Z_]+ +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)")
    set(name ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    if(NOT size MATCHES "^0+$")
      string(APPEND bad "  ${name}: 0x${size} bytes\n")
    endif()
  endif()
endforeach()
if(bad)
  file(REMOVE ${ELF} ${BIN})
  message(FATAL_ERROR "${ELF} has global constructors; make every global constexpr or constinit:\n${bad}"
    "(the image was removed)")
endif()
