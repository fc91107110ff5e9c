/*
 * A client written in C against the GlobalPlatform TEE Client API only:
 * no project header but tee_client_api.h. Reads and extends the PCR.
 * Usage: teec_only_test STATE_DIR; exit 0 when every check holds.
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
    unsigned char small[4] = {1, 2, 3, 4};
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

    if (argc != 2) {
        fprintf(stderr, "usage: teec_only_test STATE_DIR\n");
        return 2;
    }
    r = TEEC_InitializeContext(argv[1], &ctx);
    CHECK(r == TEEC_SUCCESS, "InitializeContext 0x%08x", r);
    if (r != TEEC_SUCCESS) return 1;

    r = TEEC_OpenSession(&ctx, &sess, &other, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    CHECK(r == TEEC_ERROR_ITEM_NOT_FOUND, "session with an unknown TA: 0x%08x", r);

    r = TEEC_OpenSession(&ctx, &sess, &uuid, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    CHECK(r == TEEC_SUCCESS, "OpenSession 0x%08x origin %u", r, origin);
    if (r != TEEC_SUCCESS) return 1;

    /* A temporary reference of 20 bytes: the request length and the room
     * for the 20-byte answer at once. */
    memset(pcr, 0xAA, sizeof pcr);
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = pcr;
    op.params[0].tmpref.size = sizeof pcr;
    r = TEEC_InvokeCommand(&sess, 0xCD /* CMD_READ_PCR */, &op, &origin);
    hex(pcr, sizeof pcr, text);
    CHECK(r == TEEC_SUCCESS && origin == TEEC_ORIGIN_TRUSTED_APP, "read 0x%08x origin %u", r, origin);
    CHECK(op.params[0].tmpref.size == 20, "size %zu", op.params[0].tmpref.size);
    CHECK(strcmp(text, "0000000000000000000000000000000000000000") == 0, "fresh value %s", text);

    /* An empty temporary reference cannot take the answer: short buffer,
     * with the size needed, and nothing written. */
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = small;
    op.params[0].tmpref.size = 0;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == TEEC_ERROR_SHORT_BUFFER, "short buffer 0x%08x", r);
    CHECK(op.params[0].tmpref.size == 20, "needed size %zu", op.params[0].tmpref.size);
    CHECK(small[0] == 1 && small[3] == 4, "short buffer was written");

    /* Allocated shared memory with a partial reference: the request is
     * 36 bytes, the answer may use the whole block. */
    memset(&shm, 0, sizeof shm);
    shm.size = 8192;
    shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    r = TEEC_AllocateSharedMemory(&ctx, &shm);
    CHECK(r == TEEC_SUCCESS, "AllocateSharedMemory 0x%08x", r);
    if (r != TEEC_SUCCESS) return 1;
    memcpy(shm.buffer, extend_abc, sizeof extend_abc);
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].memref.parent = &shm;
    op.params[0].memref.size = sizeof extend_abc;
    op.params[0].memref.offset = 0;
    r = TEEC_InvokeCommand(&sess, 0xCE /* CMD_EXTEND_PCR */, &op, &origin);
    CHECK(r == TEEC_SUCCESS, "extend 0x%08x origin %u", r, origin);
    wrapped_len = op.params[0].memref.size;
    CHECK(wrapped_len > 20 && wrapped_len <= 8192, "wrapped PCR of %zu bytes", wrapped_len);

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

    /* Parameter errors are the API's. */
    op.params[0].memref.offset = 8190;
    op.params[0].memref.size = 16;
    r = TEEC_InvokeCommand(&sess, 0xCD, &op, &origin);
    CHECK(r == TEEC_ERROR_BAD_PARAMETERS && origin == TEEC_ORIGIN_API, "reference past the block 0x%08x", r);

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
