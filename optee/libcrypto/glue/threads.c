/*
 * libcrypto's locks in the TA. One TA instance runs one thread at a time,
 * so a lock is never contended: taking one always succeeds and an atomic
 * add is a plain one. A lock is still a real block so that making and
 * freeing one pair up on the heap.
 */
#include <openssl/crypto.h>

CRYPTO_RWLOCK *CRYPTO_THREAD_lock_new(void)
{
    return OPENSSL_zalloc(sizeof(unsigned int));
}

void CRYPTO_THREAD_lock_free(CRYPTO_RWLOCK *lock)
{
    OPENSSL_free(lock);
}

int CRYPTO_THREAD_read_lock(CRYPTO_RWLOCK *lock)
{
    return lock != NULL;
}

int CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK *lock)
{
    return lock != NULL;
}

int CRYPTO_THREAD_unlock(CRYPTO_RWLOCK *lock)
{
    return lock != NULL;
}

int CRYPTO_atomic_add(int *val, int amount, int *ret, CRYPTO_RWLOCK *lock)
{
    (void)lock;
    *val += amount;
    *ret = *val;
    return 1;
}
