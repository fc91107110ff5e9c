// A program using the installed client library (or the tree as a
// subproject): reads the integrity flag, extends a fresh PCR with "abc"
// and prints the flag, the version and the new value.
#include <cstdio>
#include <exception>

#include <vexir/client.h>
#include <vexir/version.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer STATE_DIR\n");
        return 2;
    }
    try {
        vexir::Client client(argv[1]);
        const int32_t flag = client.oem_flag();
        const vexir::Bytes pcr = client.extend_pcr({}, {'a', 'b', 'c'});
        const vexir::Bytes value = client.read_pcr(pcr);
        std::printf("version=%s flag=%d pcr=", VEXIR_VERSION_STRING, static_cast<int>(flag));
        for (unsigned char b : value) std::printf("%02x", b);
        std::printf("\n");
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "consumer: %s\n", e.what());
        return 1;
    }
}
