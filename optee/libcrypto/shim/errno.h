/*
 * errno for libcrypto in the TA: the TA's C library has none. libcrypto
 * only saves, sets and compares it; one TA instance runs one thread, so
 * a single variable (in glue/libc.c) serves. Values are Linux's.
 */
#ifndef VEXIR_SHIM_ERRNO_H
#define VEXIR_SHIM_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

int *vexir_errno_location(void);
#define errno (*vexir_errno_location())

#ifdef __cplusplus
}
#endif

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define EINVAL 22
#define ENOSPC 28
#define EDOM 33
#define ERANGE 34
#define ENOSYS 38
#define EOVERFLOW 75
#define ENOTSUP 95
#define EOPNOTSUPP 95

#endif /* VEXIR_SHIM_ERRNO_H */
