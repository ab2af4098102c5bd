# Static release build of the phone side for armv7 Linux (phones, boards, NAS).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# 64-bit file offsets and times on this 32-bit target: files over 2 GiB,
# and times after 2038.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# No shared libraries to find on the phone; stripped, as shipped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
# Test programs run under qemu-user, named directly (no binfmt needed).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
