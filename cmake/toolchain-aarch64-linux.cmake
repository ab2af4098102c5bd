# Static release build of the phone side for aarch64 Linux (phones, boards, NAS).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No shared libraries to find on the phone; stripped, as shipped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
# Test programs run under qemu-user, named directly (no binfmt needed).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
