/* A C program built with `pkg-config --cflags --libs vexir-client`: the
 * installed TEE Client API layer and <vexir/abi.h>. Reads the integrity
 * flag and a fresh PCR and prints both. */
#include <stdio.h>
#include <string.h>

#include <tee_client_api.h>
#include <vexir/abi.h>

/* Sends one command with buf serving as both request and answer. *out takes the size field as it
   stands after the call, whatever the result, so a caller has to check the result as well as the
   size. */
static TEEC_Result call(TEEC_Session *s, uint32_t cmd, unsigned char *buf, size_t len, size_t *out) {
    TEEC_Operation op;
    uint32_t origin = 0;
    TEEC_Result r;
    memset(&op, 0, sizeof op);
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref.buffer = buf;
    op.params[0].tmpref.size = len;
    op.params[1].value.a = (uint32_t)len; /* the capacity: room for the answer */
    r = TEEC_InvokeCommand(s, cmd, &op, &origin);
    *out = op.params[0].tmpref.size;
    return r;
}

int main(int argc, char **argv) {
    static const TEEC_UUID uuid = {0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0x46}};
    TEEC_Context ctx;
    TEEC_Session sess;
    unsigned char pcr[20];
    uint32_t origin = 0;
    size_t n = 0, i;
    TEEC_Result flag, r;

    if (argc != 2) {
        fprintf(stderr, "usage: c_consumer STATE_DIR\n");
        return 2;
    }
    r = TEEC_InitializeContext(argv[1], &ctx);
    if (r != TEEC_SUCCESS) {
        fprintf(stderr, "c_consumer: TEEC_InitializeContext 0x%08x\n", r);
        return 1;
    }
    r = TEEC_OpenSession(&ctx, &sess, &uuid, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    if (r != TEEC_SUCCESS) {
        fprintf(stderr, "c_consumer: TEEC_OpenSession 0x%08x origin %u\n", r, origin);
        return 1;
    }
    memset(pcr, 0, sizeof pcr);
    /* The flag travels in the result code itself, so it is kept as a number and not compared with
       TEEC_SUCCESS. */
    flag = call(&sess, CMD_GET_OEM_FLAG, pcr, sizeof pcr, &n);
    /* Twenty bytes that are no wrapped object ask for a fresh register. The non-zero fill also
       shows that zeros printed later came from the command. */
    memset(pcr, 0xAA, sizeof pcr);
    r = call(&sess, CMD_READ_PCR, pcr, sizeof pcr, &n);
    /* The size check also keeps the print loop below inside pcr. */
    if (r != TEEC_SUCCESS || n != sizeof pcr) {
        fprintf(stderr, "c_consumer: CMD_READ_PCR 0x%08x, %zu bytes\n", r, n);
        return 1;
    }
    printf("flag=%d pcr=", (int)flag);
    for (i = 0; i < n; ++i) printf("%02x", pcr[i]);
    printf("\n");
    /* The session goes before the context it was opened in. */
    TEEC_CloseSession(&sess);
    TEEC_FinalizeContext(&ctx);
    return 0;
}
