/*
 * The TA's libcrypto, built for the build machine with the same files and
 * glue, driven line by line from stdin so that a driver can compare every
 * answer with an independent implementation. Numbers are hexadecimal
 * (a leading '-' for negative ones); each request gets one answer line.
 *
 *   modexp A P M | modexp_ct A P M | modexp_x2 A1 P1 M1 A2 P2 M2
 *   mul A B | add A B | sub A B | div A B (-> Q R) | nnmod A M
 *   gcd A B | inverse A M (-> X or "none")
 *   prime BITS (-> P or "fail") | rand on|off
 *   errors (-> "ok" or what went wrong)
 *   foreign (-> TEE_Panic: exit status 3)
 *
 * The heap behind TA_LIBCRYPTO_BINDING keeps a header per block so that
 * foreign blocks show, and the program exits with status 8 when blocks
 * are left at the end; the random source can be switched off.
 */
/* EC_KEY is what the TA holds keys in; its calls are deprecated. */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <tee_internal_api.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "tee_platform.h"

/* --- the test heap --- */

#define HEAP_SIZE (8u << 20)
#define BLOCK_MAGIC 0x5A17B10Cu

struct block {
    size_t size;
    unsigned int magic;
    unsigned int live;
    _Alignas(16) unsigned char data[];
};

static _Alignas(16) unsigned char heap[HEAP_SIZE];
static size_t heap_used;
static long live_blocks;

static int test_owns(const void *p)
{
    const unsigned char *c = p;

    return c >= heap && c < heap + HEAP_SIZE;
}

static void *test_malloc(size_t n)
{
    size_t need = (sizeof(struct block) + n + 15) & ~(size_t)15;
    struct block *b;

    if (need > HEAP_SIZE - heap_used)
        return NULL;
    b = (struct block *)(heap + heap_used);
    heap_used += need;
    b->size = n;
    b->magic = BLOCK_MAGIC;
    b->live = 1;
    live_blocks++;
    return b->data;
}

static struct block *block_of(void *p)
{
    struct block *b = (struct block *)((unsigned char *)p - offsetof(struct block, data));

    if (!test_owns(p) || b->magic != BLOCK_MAGIC || !b->live) {
        fprintf(stderr, "sanity: heap misuse at %p\n", p);
        exit(4);
    }
    return b;
}

static void test_free(void *p)
{
    struct block *b = block_of(p);

    memset(b->data, 0, b->size);
    b->live = 0;
    live_blocks--;
}

static void *test_realloc(void *p, size_t n)
{
    struct block *b = block_of(p);
    void *q = test_malloc(n);

    if (q == NULL)
        return NULL;
    memcpy(q, p, b->size < n ? b->size : n);
    test_free(p);
    return q;
}

static int rand_on = 1;

static int test_rand(unsigned char *buf, int num)
{
    if (!rand_on)
        return 0;
    return getrandom(buf, (size_t)num, 0) == (ssize_t)num ? 1 : 0;
}

const TEE_LibcryptoBinding TA_LIBCRYPTO_BINDING = {test_malloc, test_realloc, test_free,
                                                   test_owns, test_rand};

void TEE_Panic(TEE_Result code);
void TEE_Panic(TEE_Result code)
{
    printf("panic 0x%08X\n", (unsigned int)code);
    fflush(stdout);
    exit(3);
}

/* --- numbers in and out --- */

static int hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static BIGNUM *parse(const char *s)
{
    int neg = *s == '-';
    size_t len, i, n;
    unsigned char *buf;
    BIGNUM *r;

    s += neg;
    len = strlen(s);
    n = (len + 1) / 2;
    buf = calloc(n + 1, 1);
    if (buf == NULL)
        exit(5);
    for (i = 0; i < len; i++) {
        int v = hexval(s[len - 1 - i]);

        if (v < 0) {
            free(buf);
            return NULL;
        }
        buf[n - 1 - i / 2] |= (unsigned char)(i % 2 ? v << 4 : v);
    }
    r = BN_bin2bn(buf, (int)n, NULL);
    free(buf);
    if (r != NULL && neg)
        BN_set_negative(r, 1);
    return r;
}

static void print(const BIGNUM *a)
{
    int n = BN_num_bytes(a);
    unsigned char *buf = malloc((size_t)n + 1);
    int i;

    if (buf == NULL)
        exit(5);
    BN_bn2bin(a, buf);
    if (BN_is_negative(a))
        putchar('-');
    if (n == 0)
        putchar('0');
    for (i = 0; i < n; i++)
        printf("%02x", buf[i]);
    free(buf);
}

/* --- the error queue and the parts that must refuse --- */

static const char *check_errors(void)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *a = BN_new();
    BIGNUM *z = BN_new();
    EC_KEY *key;
    EC_GROUP *group;
    const char *why = NULL;

    if (ctx == NULL || a == NULL || z == NULL)
        why = "allocation";
    ERR_clear_error();
    if (why == NULL && (!BN_set_word(a, 7) || BN_div(a, NULL, a, z, ctx) != 0))
        why = "division by zero succeeded";
    if (why == NULL && ERR_GET_REASON(ERR_peek_last_error()) != BN_R_DIV_BY_ZERO)
        why = "division by zero left no BN_R_DIV_BY_ZERO";
    if (why == NULL && (!ERR_set_mark() || BN_mod_inverse(NULL, z, a, ctx) != NULL ||
                        ERR_peek_last_error() == 0 || !ERR_pop_to_mark() ||
                        ERR_GET_REASON(ERR_peek_last_error()) != BN_R_DIV_BY_ZERO))
        why = "pop to mark did not restore the queue";
    if (why == NULL && (ERR_get_error() == 0 || ERR_get_error() != 0))
        why = "queue did not hold exactly one error";
    /* More errors than slots: the oldest go, the newest stay. */
    for (int i = 0; why == NULL && i < 3 * ERR_NUM_ERRORS; i++)
        (void)BN_div(a, NULL, a, z, ctx);
    if (why == NULL && ERR_peek_error() == 0)
        why = "a full queue lost everything";
    ERR_clear_error();
    if (why == NULL && (ERR_peek_error() != 0 || ERR_peek_last_error() != 0))
        why = "ERR_clear_error left entries";
    /* No group or key can be made: each refuses, and frees nothing wrong. */
    key = EC_KEY_new();
    group = EC_GROUP_new_by_curve_name_ex(NULL, NULL, NID_secp256k1);
    if (why == NULL && (key != NULL || group != NULL))
        why = "an EC key or group was made";
    EC_KEY_free(key);
    EC_GROUP_free(group);
    ERR_clear_error();
    BN_free(z);
    BN_free(a);
    BN_CTX_free(ctx);
    return why == NULL ? "ok" : why;
}

/* --- the loop --- */

#define MAX_ARGS 6

int main(void)
{
    static char line[1 << 16];
    BN_CTX *ctx = BN_CTX_new();

    if (ctx == NULL)
        return 5;
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(line, sizeof(line), stdin) != NULL) {
        char *words[MAX_ARGS + 1];
        BIGNUM *x[MAX_ARGS] = {0};
        BIGNUM *r = BN_new();
        BIGNUM *r2 = BN_new();
        int n = 0, ok = 0, i;
        char *save = NULL;
        char *op = strtok_r(line, " \n", &save);

        if (op == NULL || r == NULL || r2 == NULL)
            return 5;
        while (n <= MAX_ARGS && (words[n] = strtok_r(NULL, " \n", &save)) != NULL)
            n++;
        if (strcmp(op, "prime") == 0 || strcmp(op, "rand") == 0 || strcmp(op, "errors") == 0 ||
            strcmp(op, "foreign") == 0)
            goto special;
        for (i = 0; i < n && i < MAX_ARGS; i++)
            if ((x[i] = parse(words[i])) == NULL)
                return 6;
        if (strcmp(op, "modexp") == 0 && n == 3) {
            ok = BN_mod_exp(r, x[0], x[1], x[2], ctx);
        } else if (strcmp(op, "modexp_ct") == 0 && n == 3) {
            BN_set_flags(x[1], BN_FLG_CONSTTIME);
            ok = BN_mod_exp(r, x[0], x[1], x[2], ctx);
        } else if (strcmp(op, "modexp_x2") == 0 && n == 6) {
            ok = BN_mod_exp_mont_consttime_x2(r, x[0], x[1], x[2], NULL, r2, x[3], x[4], x[5],
                                              NULL, ctx);
        } else if (strcmp(op, "mul") == 0 && n == 2) {
            ok = BN_mul(r, x[0], x[1], ctx);
        } else if (strcmp(op, "add") == 0 && n == 2) {
            ok = BN_add(r, x[0], x[1]);
        } else if (strcmp(op, "sub") == 0 && n == 2) {
            ok = BN_sub(r, x[0], x[1]);
        } else if (strcmp(op, "div") == 0 && n == 2) {
            ok = BN_div(r, r2, x[0], x[1], ctx);
        } else if (strcmp(op, "nnmod") == 0 && n == 2) {
            ok = BN_nnmod(r, x[0], x[1], ctx);
        } else if (strcmp(op, "gcd") == 0 && n == 2) {
            ok = BN_gcd(r, x[0], x[1], ctx);
        } else if (strcmp(op, "inverse") == 0 && n == 2) {
            ok = BN_mod_inverse(r, x[0], x[1], ctx) != NULL;
            if (!ok) {
                printf("none\n");
                goto done;
            }
        } else {
            return 7;
        }
        if (!ok) {
            printf("fail\n");
            goto done;
        }
        print(r);
        if (strcmp(op, "div") == 0 || strcmp(op, "modexp_x2") == 0) {
            putchar(' ');
            print(r2);
        }
        putchar('\n');
        goto done;
    special:
        if (strcmp(op, "prime") == 0 && n == 1) {
            if (BN_generate_prime_ex(r, atoi(words[0]), 0, NULL, NULL, NULL)) {
                print(r);
                putchar('\n');
            } else {
                printf("fail\n");
            }
        } else if (strcmp(op, "rand") == 0 && n == 1) {
            rand_on = strcmp(words[0], "on") == 0;
            printf("ok\n");
        } else if (strcmp(op, "errors") == 0) {
            printf("%s\n", check_errors());
        } else if (strcmp(op, "foreign") == 0) {
            static unsigned char not_from_heap[64];

            OPENSSL_free(not_from_heap);
            printf("freed\n");
        } else {
            return 7;
        }
    done:
        ERR_clear_error();
        for (i = 0; i < MAX_ARGS; i++)
            BN_free(x[i]);
        BN_free(r2);
        BN_free(r);
    }
    BN_CTX_free(ctx);
    return live_blocks == 0 ? 0 : 8;
}
