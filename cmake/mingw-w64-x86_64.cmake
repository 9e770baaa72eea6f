# CMake toolchain file: Windows x86-64 programs built with Debian's mingw-w64
# compilers (the POSIX-threads flavour, for std::thread and std::mutex).
#
#   cmake -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DOST_WIN_DEPS=$(scripts/win-deps.sh)
#
# OST_WIN_DEPS is the prefix scripts/win-deps.sh builds (libzmq, protobuf,
# GoogleTest for Windows); programs that run on the build host (protoc) are
# still taken from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OST_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OST_MINGW_TRIPLE}-windres)

# try_compile projects see only the cache; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OST_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${OST_MINGW_TRIPLE})
if(OST_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OST_WIN_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${OST_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes are linked in by the project itself (MINGW in
# CMakeLists.txt), for this cross build and a native MinGW build alike.

# Programs of this tree run under wine on the build host (ctest and
# try_run); wine64 is Debian's 64-bit loader.
find_program(OST_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OST_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OST_WINE})
endif()
