// The one last-error record every services module keeps: the 1024-character error line written
// in the error store's form and the module's last return code, handed out by its error operation.
//
//   constinit ModuleError CFGi_error{"cfg"};              // source name, initial text ""
//   return CFGi_error.fail(__LINE__, 0xbad00002, "cannot open '%s'", name);
//   UINT32 cfg_error(UINT32 *code, CHAR **text) { CFGi_error.handOut(code, text); return 1; }
#ifndef ERR_HPP
#define ERR_HPP

#include <pthread.h>

#include <cstdarg>
#include <cstddef>

#include "err.h"

// err_store with its arguments as a va_list. Cuts the message so that the closing "]" and the
// terminating NUL always fit in ERR_STR_LEN bytes.
void errStoreV(UINT32 line, const CHAR *file, CHAR *errorStr, const CHAR *format, va_list args);

// The system's text for an error number, thread-safe; buf holds it when the library needs room.
constexpr size_t kErrnoTextLen = 128;
const CHAR *errnoText(int err, CHAR (&buf)[kErrnoTextLen]);

class ModuleError {
  public:
    // source: the module's source name without extension ("cfg"), used as the file of every
    // error line; initialText: what the error operation hands out before the first failure.
    constexpr explicit ModuleError(const CHAR *source, const CHAR *initialText = "")
        : source_(source), initial_(initialText) {
        copyInitial();
    }
    ModuleError(const ModuleError &) = delete;
    ModuleError &operator=(const ModuleError &) = delete;

    // A failure at `line`: writes the error line, remembers `code` as the last return code and
    // returns `code`, so that an operation ends with `return err.fail(__LINE__, code, ...)`.
    // Cannot fail and never throws, so that it serves the C boundary's failure path too.
    UINT32 fail(UINT32 line, UINT32 code, const CHAR *format, ...) noexcept
        __attribute__((format(printf, 4, 5)));

    // Writes the error line and leaves the last return code as it was.
    void note(UINT32 line, const CHAR *format, ...) noexcept __attribute__((format(printf, 3, 4)));

    // Remembers a return code without touching the text.
    void setCode(UINT32 code) { code_ = code; }

    // The error operation's contract: the code when `code` is not null, always the text's
    // address (the module's own buffer; valid until the module's next failure).
    void handOut(UINT32 *code, CHAR **text) {
        if (code != nullptr) *code = code_;
        if (text != nullptr) *text = text_;
    }

    const CHAR *text() const { return text_; }
    UINT32 code() const { return code_; }
    const CHAR *source() const { return source_; }

    // Back to the state before the first failure.
    void reset() noexcept;

  private:
    // The error line under writeMutex_, and the code when `code` is not null.
    void writeLine(UINT32 line, const CHAR *format, va_list args, const UINT32 *code) noexcept;

    constexpr void copyInitial() {
        UINT32 i = 0;
        for (; initial_[i] != '\0' && i + 1 < ERR_STR_LEN; ++i) text_[i] = initial_[i];
        for (; i < ERR_STR_LEN; ++i) text_[i] = '\0';
    }

    const CHAR *source_;
    const CHAR *initial_;
    // Writers of the line take writeMutex_ so that two failing threads never mix their lines;
    // readers take no lock (a later failure in any thread overwrites the text).
    // A pthread mutex, whose lock cannot throw (std::mutex::lock may).
    pthread_mutex_t writeMutex_ = PTHREAD_MUTEX_INITIALIZER;
    CHAR text_[ERR_STR_LEN] = {};
    UINT32 code_ = 0;
};

// The last error line of a module through its error operation (cfg_error, ipc_error, ...), ""
// when it hands out none.
template <typename ErrorFn>
const CHAR *errorTextOf(ErrorFn errorOperation) {
    CHAR *text = nullptr;
    errorOperation(nullptr, &text);
    return text != nullptr ? text : "";
}

#endif  // ERR_HPP
