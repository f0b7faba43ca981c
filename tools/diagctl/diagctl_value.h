// diagctl's values: the bytes of a variable shown as a type (hex bytes, text, or numbers of a
// width), and values given on the command line turned into the bytes to write.
#ifndef DIAGCTL_VALUE_H
#define DIAGCTL_VALUE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class ValueType { Hex, Text, U8, S8, U16, S16, U32, S32, U64, S64, F32, F64 };

// The type a name stands for ("hex", "text", "u8", ..., "f64"); nothing for any other name.
std::optional<ValueType> valueTypeOf(std::string_view name);
// Bytes of one element (1 for hex and text).
size_t valueSize(ValueType t);

// The elements of `bytes` as texts: one per element for numbers, one escaped text (up to the
// first NUL) for text, one run of hex digits for hex. Bytes that do not fill a whole element are
// shown as hex at the end.
std::vector<std::string> valueTexts(ValueType t, std::span<const uint8_t> bytes);

// The bytes for the given texts: numbers in the host's byte order, a text with its NUL, hex
// digits two per byte. Nothing, with the reason in `why`, for a text that does not read as the
// type or a number that does not fit.
std::optional<std::vector<uint8_t>> valueBytes(ValueType t, const std::vector<std::string> &texts,
                                               std::string &why);

#endif  // DIAGCTL_VALUE_H
