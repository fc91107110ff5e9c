// The TA's console: each printf becomes one record for the host's sink.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os_internal.h"
#include "tee/emulator.h"
#include "tee_platform.h"

namespace {

std::mutex g_sink_lock;
tee::ConsoleSink g_sink;  // empty: discard

}  // namespace

namespace tee {

void set_console_sink(ConsoleSink sink) {
    std::lock_guard<std::mutex> g(g_sink_lock);
    g_sink = std::move(sink);
}

void set_console_discard() { set_console_sink(nullptr); }

void set_console_stream(std::FILE *stream) {
    if (stream == nullptr) {
        set_console_discard();
        return;
    }
    set_console_sink([stream](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
    });
}

}  // namespace tee

namespace {

int console_record(const char *fmt, va_list ap) {
    {
        // A discarded record is not even formatted: the TA logs a line or
        // more at every step, and formatting them took a fifth of a short
        // command. Nothing is written, so it counts 0.
        std::lock_guard<std::mutex> g(g_sink_lock);
        if (!g_sink) return 0;
    }
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string_view text;
    std::vector<char> big;
    if (static_cast<size_t>(n) < sizeof small) {
        text = std::string_view(small, static_cast<size_t>(n));
    } else {
        big.resize(static_cast<size_t>(n) + 1);
        va_copy(copy, ap);
        n = std::vsnprintf(big.data(), big.size(), fmt, copy);
        va_end(copy);
        if (n < 0) return n;
        text = std::string_view(big.data(), static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> g(g_sink_lock);
    if (g_sink) g_sink(text);
    return n;
}

}  // namespace

extern "C" int tee_console_vprintf(const char *fmt, va_list ap) {
    tee::detail::OsServiceScope os;
    if (fmt == nullptr) return -1;
    // Nothing may unwind into the TA, which is built without exceptions.
    try {
        return console_record(fmt, ap);
    } catch (...) {
        return -1;
    }
}
