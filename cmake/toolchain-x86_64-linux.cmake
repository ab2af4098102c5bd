# Static release build of the phone side for x86_64 Linux (phones, boards, NAS).
# The build machine's own compiler; static, so that it runs on any x86_64 Linux.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# No shared libraries to find on the phone; stripped, as shipped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -s")
