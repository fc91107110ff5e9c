/*
 * The little C library that libcrypto needs beyond the TA's own.
 */
/* The shim itself, also where the C library has an errno of its own. */
#include "../shim/errno.h"

#include <openssl/e_os2.h>

#include "internal/cryptlib.h"

static int vexir_errno;

int *vexir_errno_location(void)
{
    return &vexir_errno;
}

/* ASCII only: libcrypto compares algorithm and field names with it. */
static int ascii_lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int OPENSSL_strcasecmp(const char *s1, const char *s2)
{
    int d;

    for (;; s1++, s2++) {
        d = ascii_lower((unsigned char)*s1) - ascii_lower((unsigned char)*s2);
        if (d != 0 || *s1 == '\0')
            return d;
    }
}
