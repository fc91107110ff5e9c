# Cross build for s390x-linux-gnu (Debian's g++-s390x-linux-gnu), run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VEXIR_CROSS_TRIPLET s390x-linux-gnu)
set(VEXIR_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
