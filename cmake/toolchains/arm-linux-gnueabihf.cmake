# Cross build for arm-linux-gnueabihf (Debian's g++-arm-linux-gnueabihf), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEXIR_CROSS_TRIPLET arm-linux-gnueabihf)
set(VEXIR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
