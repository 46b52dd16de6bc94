# Cross build for s390x with Debian's s390x-linux-gnu compilers and the multiarch
# -dev packages (dpkg --add-architecture s390x). Only the library and the
# portable tests are built; they run under qemu-s390x (see tests/cross/).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu /usr/lib/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(SERVICE_CROSS ON CACHE BOOL "" FORCE)
set(SERVICE_CROSS_EMULATOR qemu-s390x CACHE STRING "" FORCE)
