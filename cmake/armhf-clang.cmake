# Cross-building for 32-bit ARM (armhf) with clang and Debian's armhf cross libraries and
# binutils (the packages are in .ci/packages), none of which displaces g++-multilib as
# Debian's own arm-linux-gnueabihf g++ would:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-clang.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
