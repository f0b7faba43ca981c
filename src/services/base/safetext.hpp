// A text built in a caller's fixed buffer with nothing but stores: usable in a signal handler,
// where snprintf, allocation and locks are not. What does not fit is cut; the text is always
// NUL-terminated.
#ifndef SAFETEXT_HPP
#define SAFETEXT_HPP

#include <cstddef>
#include <cstdint>

class SafeText {
  public:
    SafeText(char *buf, size_t size) : buf_(buf), size_(size) { terminate(); }

    SafeText &put(const char *text) {
        if (text == nullptr) return *this;
        while (*text != '\0' && len_ + 1 < size_) buf_[len_++] = *text++;
        terminate();
        return *this;
    }

    // A text cut to its first `max` characters and right-aligned in `width` columns.
    SafeText &putField(const char *text, size_t width, size_t max) {
        size_t n = 0;
        while (text != nullptr && n < max && text[n] != '\0') ++n;
        for (size_t i = n; i < width; ++i) putChar(' ');
        for (size_t i = 0; i < n; ++i) putChar(text[i]);
        return *this;
    }

    SafeText &putChar(char c) {
        if (len_ + 1 < size_) buf_[len_++] = c;
        terminate();
        return *this;
    }

    // An unsigned number in decimal, at least `minDigits` digits with leading zeros.
    SafeText &putUnsigned(uint64_t value, unsigned minDigits = 1) {
        char digits[24];
        unsigned n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < sizeof digits);
        while (n < minDigits && n < sizeof digits) digits[n++] = '0';
        while (n > 0) putChar(digits[--n]);
        return *this;
    }

    const char *text() const { return buf_; }
    size_t length() const { return len_; }

  private:
    void terminate() {
        if (size_ != 0) buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
    }

    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

#endif  // SAFETEXT_HPP
