# Cross build for aarch64-linux-gnu (Debian's g++-aarch64-linux-gnu), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEXIR_CROSS_TRIPLET aarch64-linux-gnu)
set(VEXIR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
