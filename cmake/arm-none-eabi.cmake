# Toolchain for the ARM7TDMI of the S3C44B0X: bare metal, GNU Arm Embedded (arm-none-eabi).
# Use: cmake -S firmware -B build/firmware -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_TOOLCHAIN_PREFIX "arm-none-eabi-" CACHE STRING "Prefix of the cross tools")
find_program(CMAKE_C_COMPILER ${ARM_TOOLCHAIN_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${ARM_TOOLCHAIN_PREFIX}g++ REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_OBJCOPY ${ARM_TOOLCHAIN_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${ARM_TOOLCHAIN_PREFIX}objdump REQUIRED)
find_program(CMAKE_READELF ${ARM_TOOLCHAIN_PREFIX}readelf REQUIRED)
find_program(CMAKE_NM ${ARM_TOOLCHAIN_PREFIX}nm REQUIRED)
find_program(ARM_SIZE ${ARM_TOOLCHAIN_PREFIX}size REQUIRED)

# There is no C library to link a test program against: probe the compilers with a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core: ARMv4T, ARM state, no floating-point unit.
set(CMAKE_C_FLAGS_INIT "-mcpu=arm7tdmi -marm")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm7tdmi -marm")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=arm7tdmi -marm")

# Look for programs on the host, for headers and libraries only in the target's places.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
