/*
 * A client written in C against the GlobalPlatform TEE Client API only:
 * no project header but tee_client_api.h. Reads and extends the PCR, and
 * shows by example what the TA needs of every invocation:
 *   param 0  memory reference, in/out: the request (size = its length)
 *            in, the answer (size = its length) out;
 *   param 1  value input: `a` = how many bytes the TA may write from
 *            param 0's buffer (its capacity);
 *   param 2  a reference covering the whole capacity, so that a trusted
 *            OS which maps only what references cover maps all of it; the
 *            TA refuses a capacity its references do not cover.
 * Usage: teec_only_test [TEE]: TEEC_InitializeContext's name, none for the
 * default TEE (on the emulated OS: the state directory). Exit 0 when every
 * check holds. Runs unchanged on the emulated OS and on OP-TEE.
 */
#include <stdio.h>
#include <string.h>

#include "tee_client_api.h"

static int failures = 0;

#define CHECK(cond, ...)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "FAIL line %d: %s: ", __LINE__, #cond);           \
            fprintf(stderr, __VA_ARGS__);                                     \
            fprintf(stderr, "\n");                                            \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

static void hex(const unsigned char *p, size_t n, char *out) {
    size_t i;
    for (i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", p[i]);
    out[2 * n] = '\0';
}

int main(int argc, char **argv) {
    TEEC_Context ctx;
    TEEC_Session sess;
    TEEC_Operation op;
    TEEC_SharedMemory shm;
    TEEC_UUID uuid = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0x46}};
    TEEC_UUID other = {0x12345678, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0x46}};
    unsigned char pcr[20];
    char text[64];
    uint32_t origin = 0;
    TEEC_Result r;
    /* CMD_EXTEND_PCR request: TLV_WRAPPED_PCR empty, TLV_EXTEND_PCR_DATA
     * "abc", TLV_TID the TA's UUID; values on 4-byte boundaries. */
    static const unsigned char extend_abc[36] = {
        0xFE, 0x21, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x03, 0x00, 0x00,
        'a',  'b',  'c',  0x0F, 0x10, 0x00, 0x00, 0x00, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x46};
    size_t wrapped_len;

    if (argc > 2) {
        fprintf(stderr, "usage: teec_only_test [TEE]\n");
        return 2;
    }
    r = TEEC_InitializeContext(argc == 2 ? argv[1] : NULL, &ctx);
    CHECK(r == TEEC_SUCCESS, "InitializeContext 0x%08x", r);
    if (r != TEEC_SUCCESS) return 1;

    r = TEEC_OpenSession(&ctx, &sess, &other, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    CHECK(r == TEEC_ERROR_ITEM_NOT_FOUND, "session with an unknown TA: 0x%08x", r);

    r = TEEC_OpenSession(&ctx, &sess, &uuid, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    CHECK(r == TEEC_SUCCESS, "OpenSession 0x%08x origin %u", r, origin);
    if (r != TEEC_SUCCESS) return 1;

    /* A temporary reference of 20 bytes: the request length and, as its
     * capacity, the room for the 20-byte answer. */
    memset(pcr, 0xAA, sizeof pcr);
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = pcr;
    op.params[0].tmpref.size = sizeof pcr;
    op.params[1].value.a = sizeof pcr;
    r = TEEC_InvokeCommand(&sess, 0xCD /* CMD_READ_PCR */, &op, &origin);
    hex(pcr, sizeof pcr, text);
    CHECK(r == TEEC_SUCCESS && origin == TEEC_ORIGIN_TRUSTED_APP, "read 0x%08x origin %u", r, origin);
    CHECK(op.params[0].tmpref.size == 20, "size %zu", op.params[0].tmpref.size);
    CHECK(strcmp(text, "0000000000000000000000000000000000000000") == 0, "fresh value %s", text);

    /* Without the capacity the TA takes nothing as an address: refused
     * whatever the memory reference. */
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = pcr;
    op.params[0].tmpref.size = sizeof pcr;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == TEEC_ERROR_BAD_PARAMETERS && origin == TEEC_ORIGIN_TRUSTED_APP,
          "no capacity parameter 0x%08x origin %u", r, origin);

    /* Allocated shared memory: parameter 0 a partial reference of the
     * request's 36 bytes, the capacity the whole block, and parameter 2
     * the whole block so that all of it is shared with the TA. */
    memset(&shm, 0, sizeof shm);
    shm.size = 8192;
    shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    r = TEEC_AllocateSharedMemory(&ctx, &shm);
    CHECK(r == TEEC_SUCCESS, "AllocateSharedMemory 0x%08x", r);
    if (r != TEEC_SUCCESS) return 1;
    memcpy(shm.buffer, extend_abc, sizeof extend_abc);
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_VALUE_INPUT,
                                     TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE);
    op.params[0].memref.parent = &shm;
    op.params[0].memref.size = sizeof extend_abc;
    op.params[0].memref.offset = 0;
    op.params[1].value.a = (uint32_t)shm.size;
    op.params[2].memref.parent = &shm;
    op.params[2].memref.size = shm.size;
    op.params[2].memref.offset = 0;
    r = TEEC_InvokeCommand(&sess, 0xCE /* CMD_EXTEND_PCR */, &op, &origin);
    CHECK(r == TEEC_SUCCESS, "extend 0x%08x origin %u", r, origin);
    wrapped_len = op.params[0].memref.size;
    CHECK(wrapped_len > sizeof extend_abc && wrapped_len <= 8192, "wrapped PCR of %zu bytes", wrapped_len);

    /* An answer beyond the capacity: the TA refuses (-2) and writes
     * nothing. */
    memset(shm.buffer, 0x5A, 20);
    op.params[0].memref.size = 0;
    op.params[1].value.a = 4;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == 0xFFFFFFFEu && origin == TEEC_ORIGIN_TRUSTED_APP, "capacity too small 0x%08x origin %u", r, origin);
    CHECK(((unsigned char *)shm.buffer)[0] == 0x5A && ((unsigned char *)shm.buffer)[19] == 0x5A,
          "a refused answer was written");
    memcpy(shm.buffer, extend_abc, sizeof extend_abc);
    op.params[0].memref.size = sizeof extend_abc;
    op.params[1].value.a = (uint32_t)shm.size;
    r = TEEC_InvokeCommand(&sess, 0xCE, &op, &origin);
    CHECK(r == TEEC_SUCCESS && op.params[0].memref.size == wrapped_len, "extend again 0x%08x", r);

    /* The wrapped object is the next request, in place. */
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == TEEC_SUCCESS, "read extended 0x%08x", r);
    CHECK(op.params[0].memref.size == 20, "size %zu", op.params[0].memref.size);
    hex((const unsigned char *)shm.buffer, 20, text);
    CHECK(strcmp(text, "ccd5bd41458de644ac34a2478b58ff819bef5acf") == 0, "abc value %s", text);

    /* A TA failure: its status as the result, origin the TA, the buffer and
     * its size as sent. */
    memset(shm.buffer, 0x5A, 16);
    op.params[0].memref.size = 16;
    r = TEEC_InvokeCommand(&sess, 0xC6, &op, &origin);
    CHECK(r == 0xFFFFFFFFu && origin == TEEC_ORIGIN_TRUSTED_APP, "unknown command 0x%08x origin %u", r, origin);
    CHECK(op.params[0].memref.size == 16 && ((unsigned char *)shm.buffer)[15] == 0x5A, "failed command changed the buffer");

    /* A capacity beyond what the references share: the TA refuses it (-2)
     * before running the command, and writes nothing, though the block
     * behind is the client's. Parameter 2 covers only the 20 bytes of the
     * answer, in the block's first page. */
    memset(shm.buffer, 0x5A, 20);
    op.params[0].memref.size = 0;
    op.params[1].value.a = (uint32_t)shm.size;
    op.params[2].memref.size = 20;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == 0xFFFFFFFEu && origin == TEEC_ORIGIN_TRUSTED_APP, "capacity not shared 0x%08x origin %u", r, origin);
    CHECK(op.params[0].memref.size == 0 && ((unsigned char *)shm.buffer)[0] == 0x5A &&
              ((unsigned char *)shm.buffer)[19] == 0x5A,
          "an answer was written past the shared reference");
    op.params[2].memref.size = shm.size;

    /* A reference past the block never reaches the TA (the client library
     * or the driver refuses it). */
    op.params[0].memref.offset = 8190;
    op.params[0].memref.size = 16;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r != TEEC_SUCCESS && origin != TEEC_ORIGIN_TRUSTED_APP, "reference past the block 0x%08x origin %u", r, origin);

    TEEC_ReleaseSharedMemory(&shm);
    TEEC_CloseSession(&sess);
    TEEC_FinalizeContext(&ctx);
    if (failures != 0) {
        fprintf(stderr, "teec_only_test: %d failure(s)\n", failures);
        return 1;
    }
    printf("teec_only_test: ok\n");
    return 0;
}
