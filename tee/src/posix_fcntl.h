// <fcntl.h> without glibc's tee(2) declaration, which would clash with the
// OS's namespace `tee`. Include this before any other header in a file that
// needs open(2).
#pragma once

#define tee glibc_tee_splice
#include <fcntl.h>
#undef tee
