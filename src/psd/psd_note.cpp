// The PSD library's note sink: standard output unless someone set another.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "psd_note_internal.h"

namespace {

struct NoteSink {
    std::mutex mutex;  // guards both below, and is held while a note is written
    psdi_noteSink_t sink = nullptr;
    void *context = nullptr;
};

NoteSink &noteSink() {
    static NoteSink instance;  // constant-initialised: no allocation, no failure
    return instance;
}

}  // namespace

void psdi_setNoteSink(psdi_noteSink_t sink, void *context) noexcept {
    NoteSink &n = noteSink();
    try {
        std::lock_guard lock(n.mutex);
        n.sink = sink;
        n.context = context;
    } catch (...) {  // a refused lock leaves the sink as it was
    }
}

void psdi_dropNote(const char *, void *) noexcept {}

void psdi_note(const char *format, ...) noexcept {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    NoteSink &n = noteSink();
    try {
        std::lock_guard lock(n.mutex);
        if (n.sink != nullptr) {
            n.sink(text, n.context);
            return;
        }
    } catch (...) {  // without the lock the note goes to standard output
    }
    std::fputs(text, stdout);
}
