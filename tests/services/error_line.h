// Test helper for the services suites: takes an error line of the error store's form apart.
#ifndef SERVICES_TEST_ERROR_LINE_H
#define SERVICES_TEST_ERROR_LINE_H

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

// The message of `text` when it reads "<module>:<line>: [<message>]" with a decimal line number;
// nothing otherwise.
inline std::optional<std::string> errorMessage(std::string_view text, std::string_view module) {
    if (!text.starts_with(module) || text.size() < module.size() + 1 || text[module.size()] != ':')
        return std::nullopt;
    size_t i = module.size() + 1;
    size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == digits || text.substr(i, 3) != ": [" || !text.ends_with(']')) return std::nullopt;
    return std::string(text.substr(i + 3, text.size() - i - 4));
}

#endif  // SERVICES_TEST_ERROR_LINE_H
