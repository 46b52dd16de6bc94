# Cross build for armhf with Debian's arm-linux-gnueabihf compilers and the multiarch
# -dev packages (dpkg --add-architecture armhf). Only the library and the
# portable tests are built; they run under qemu-arm (see tests/cross/).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(SERVICE_CROSS ON CACHE BOOL "" FORCE)
set(SERVICE_CROSS_EMULATOR qemu-arm CACHE STRING "" FORCE)
