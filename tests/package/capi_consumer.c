/* A C program that provisions a device and signs through <vexir/vexir.h>
 * alone, built with `pkg-config --cflags --libs vexir-client`.
 *   capi_consumer DEVICE gen DIR        DIR/sd_pub.der, DIR/keyset
 *   capi_consumer DEVICE provision DIR  DIR/{sm0,sm1,sd}.der into the key
 *                                       set, verify now, sign DIR/data
 *                                       into DIR/sig
 * Failures print the library's message and hint. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vexir/vexir.h>

/* Runs one of two steps against the device in argv[1], with the directory in argv[3] carrying
   files between runs. The gen step writes the key set that the other step reads back, so it comes
   first. There, vexir_store_certs combines that key set with the certificates into a new one,
   which is verified and then used to sign; a nonzero status ends the chain. */
static unsigned char keyset[VEXIR_BUFFER_MAX], out[VEXIR_BUFFER_MAX], pub[VEXIR_BUFFER_MAX];
static unsigned char sm0[4096], sm1[4096], sd[4096], data[4096];

/* Returns 1 so that a caller can report the error and set its exit code in one expression. */
static int fail(const char *what, int32_t status) {
    fprintf(stderr, "capi_consumer: %s: status %d: %s (%s)\n", what, (int)status, vexir_last_message(),
            vexir_last_hint());
    return 1;
}

/* Returns the bytes read, at most cap; a file that cannot be opened gives 0, the same as an empty
   one. */
static size_t slurp(const char *dir, const char *name, unsigned char *buf, size_t cap) {
    char path[4096];
    FILE *f;
    size_t n;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "rb");
    if (f == NULL) return 0;
    n = fread(buf, 1, cap, f);
    fclose(f);
    return n;
}

static int spill(const char *dir, const char *name, const unsigned char *buf, size_t n) {
    char path[4096];
    FILE *f;
    int ok;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "wb");
    if (f == NULL) return 0;
    ok = fwrite(buf, 1, n, f) == n;
    /* Buffered bytes may fail to reach the file until fclose, so its result counts too. It is
       called first so that a short write still closes the file. */
    return fclose(f) == 0 && ok;
}

int main(int argc, char **argv) {
    vexir_device *dev = NULL;
    vexir_key_info ki;
    size_t pub_len = sizeof pub, ks_len = sizeof keyset, out_len = sizeof out;
    size_t n0, n1, nd, ndata;
    int32_t r;
    /* Stays 1 unless the last file of the chosen step is written. */
    int rc = 1;

    if (argc != 4) {
        fprintf(stderr, "usage: capi_consumer DEVICE gen|provision DIR\n");
        return 2;
    }
    r = vexir_open(argv[1], &dev);
    if (r != 0) return fail("open", r);
    memset(&ki, 0, sizeof ki);
    ki.serial = "SN-0001";
    if (strcmp(argv[2], "gen") == 0) {
        r = vexir_gen_key(dev, &ki, NULL, 0, pub, &pub_len, keyset, &ks_len);
        if (r != 0) rc = fail("gen-key", r);
        else if (spill(argv[3], "sd_pub.der", pub, pub_len) && spill(argv[3], "keyset", keyset, ks_len)) rc = 0;
    } else {
        ks_len = slurp(argv[3], "keyset", keyset, sizeof keyset);
        n0 = slurp(argv[3], "sm0.der", sm0, sizeof sm0);
        n1 = slurp(argv[3], "sm1.der", sm1, sizeof sm1);
        nd = slurp(argv[3], "sd.der", sd, sizeof sd);
        ndata = slurp(argv[3], "data", data, sizeof data);
        r = vexir_store_certs(dev, &ki, keyset, ks_len, sm0, n0, sm1, n1, sd, nd, NULL, 0, out, &out_len);
        if (r != 0) {
            rc = fail("store-certs", r);
        } else if ((r = vexir_verify(dev, VEXIR_FAMILY_VEXIR, out, out_len, (int64_t)time(NULL))) != 0) {
            rc = fail("verify", r);
        } else {
            /* The signature goes into out as well, so the new key set moves to keyset first. */
            memcpy(keyset, out, out_len);
            ks_len = out_len;
            /* out_len held the key set's length; it must give the full capacity again before
               signing. */
            out_len = sizeof out;
            r = vexir_sign(dev, CERT_SD, NULL, keyset, ks_len, data, ndata, out, &out_len);
            if (r != 0) rc = fail("sign", r);
            else if (spill(argv[3], "sig", out, out_len)) rc = 0;
        }
    }
    vexir_close(dev);
    return rc;
}
