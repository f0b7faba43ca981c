// The PSD library's notes (transport and PSD header refusals, transfer failures) collected for
// the length of a test through the library's note sink, instead of from standard output.
#ifndef PSD_NOTE_CAPTURE_H
#define PSD_NOTE_CAPTURE_H

#include <string>
#include <utility>

#include "psd_note_internal.h"

namespace psdtest {

class CapturedNotes {
  public:
    CapturedNotes() { psdi_setNoteSink(&collect, this); }
    ~CapturedNotes() { psdi_setNoteSink(nullptr, nullptr); }
    CapturedNotes(const CapturedNotes &) = delete;
    CapturedNotes &operator=(const CapturedNotes &) = delete;
    // The notes written since the capture began or the last take.
    std::string take() { return std::exchange(text_, std::string()); }

  private:
    static void collect(const char *text, void *self) {
        static_cast<CapturedNotes *>(self)->text_ += text;
    }
    std::string text_;
};

}  // namespace psdtest

#endif  // PSD_NOTE_CAPTURE_H
