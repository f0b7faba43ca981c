// id3dump: reads an ID3 tag from a file or standard input, parses it with the id3 codec and
// prints it as JSON; --render FILE also writes the tag as the codec renders it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "id3_internal.h"
#include "id3tag.h"

namespace {

constexpr const char *kUsage =
    "usage: id3dump [--render OUT] [FILE]\n"
    "       id3dump --help\n"
    "\n"
    "Reads an ID3 tag (ID3v1, ID3v1.1, ID3v2.2, ID3v2.3 or ID3v2.4) from FILE, or from standard\n"
    "input when FILE is absent or \"-\", parses it with the id3 codec and prints it as one JSON\n"
    "object on standard output. The tag is taken from the start of the input; when no tag\n"
    "starts there, an ID3v1 tag in the last 128 bytes is used.\n"
    "\n"
    "  --render OUT  also write the parsed tag, rendered again by the codec, to OUT (an ID3v2.3.0\n"
    "                tag, or 128 bytes of ID3v1 for a tag read from ID3v1). OUT is left empty\n"
    "                when the tag renders to nothing. A frame that cannot be written as it was\n"
    "                read is written uncompressed or left out, with a line on standard error.\n"
    "  --help        print this text.\n"
    "\n"
    "Output: {\"version\": \"0x0300\", \"flags\": N, \"extendedflags\": N, \"restrictions\": N,\n"
    "\"options\": N, \"frames\": [...]}. version is the tag's version word in hex (major version\n"
    "in the high byte: 0x0100/0x0101 for ID3v1/v1.1). Each frame is {\"id\", \"flags\",\n"
    "\"group_id\", \"fields\": [{\"type\": T, \"value\": V}, ...]} with flags in the ID3v2.4 bit\n"
    "layout. T is the field type without its ID3_FIELD_TYPE_ prefix (TEXTENCODING, STRINGLIST,\n"
    "...). V is a number for TEXTENCODING and INT8 to INT32; a UTF-8 string for LATIN1,\n"
    "LATIN1FULL, STRING, STRINGFULL, LANGUAGE, FRAMEID and DATE; an array of strings for\n"
    "LATIN1LIST and STRINGLIST; lower-case hex for INT32PLUS and BINARYDATA. Characters that\n"
    "JSON cannot carry raw are escaped; code points above U+10FFFF print as U+FFFD. A frame\n"
    "whose body was kept undecoded (encrypted, or unknown format flags) also has \"encoded\"\n"
    "(hex), \"encryption_method\" and \"decoded_length\".\n"
    "\n"
    "Exit status: 0 on success; 1 when the input holds no tag that parses, or on an I/O\n"
    "error (with a message on standard error); 2 on a usage error.\n";

struct TagDeleter {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

bool readAll(FILE *in, std::vector<id3_byte_t> &out) {
    id3_byte_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.insert(out.end(), buf, buf + n);
    return !std::ferror(in);
}

// JSON text building.
void appendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendCodePoint(std::string &out, uint32_t c) {
    char esc[8];
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
        std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
        out += esc;
    } else if (c > 0x10FFFF) {
        appendUtf8(out, 0xFFFD);
    } else {
        appendUtf8(out, c);
    }
}

std::string quoteUcs4(const id3_ucs4_t *s) {
    std::string out = "\"";
    for (; s && *s; ++s) appendCodePoint(out, *s);
    return out + "\"";
}

std::string quoteLatin1(const id3_latin1_t *s, size_t max = SIZE_MAX) {
    std::string out = "\"";
    for (size_t i = 0; s && i < max && s[i]; ++i) appendCodePoint(out, s[i]);
    return out + "\"";
}

std::string hex(const id3_byte_t *data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; data && i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out + "\"";
}

constexpr const char *kTypeNames[] = {
    "TEXTENCODING", "LATIN1",   "LATIN1FULL", "LATIN1LIST", "STRING", "STRINGFULL",
    "STRINGLIST",   "LANGUAGE", "FRAMEID",    "DATE",       "INT8",   "INT16",
    "INT24",        "INT32",    "INT32PLUS",  "BINARYDATA",
};

std::string fieldValue(const union id3_field &field) {
    switch (field.type) {
        case ID3_FIELD_TYPE_TEXTENCODING:
        case ID3_FIELD_TYPE_INT8:
        case ID3_FIELD_TYPE_INT16:
        case ID3_FIELD_TYPE_INT24:
        case ID3_FIELD_TYPE_INT32:
            return std::to_string(field.number.value);
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            return quoteLatin1(field.latin1.ptr);
        case ID3_FIELD_TYPE_LATIN1LIST: {
            std::string out = "[";
            for (unsigned i = 0; i < field.latin1list.nstrings; ++i)
                out += (i ? ", " : "") + quoteLatin1(field.latin1list.strings[i]);
            return out + "]";
        }
        case ID3_FIELD_TYPE_STRING:
        case ID3_FIELD_TYPE_STRINGFULL:
            return quoteUcs4(field.string.ptr);
        case ID3_FIELD_TYPE_STRINGLIST: {
            std::string out = "[";
            for (unsigned i = 0; i < field.stringlist.nstrings; ++i)
                out += (i ? ", " : "") + quoteUcs4(field.stringlist.strings[i]);
            return out + "]";
        }
        case ID3_FIELD_TYPE_LANGUAGE:
        case ID3_FIELD_TYPE_FRAMEID:
        case ID3_FIELD_TYPE_DATE:
            return quoteLatin1(reinterpret_cast<const id3_latin1_t *>(field.immediate.value),
                               sizeof field.immediate.value);
        case ID3_FIELD_TYPE_INT32PLUS:
        case ID3_FIELD_TYPE_BINARYDATA:
            return hex(field.binary.data, field.binary.length);
    }
    return "null";
}

std::string frameJson(const id3_frame &frame) {
    std::string out =
        "    {\"id\": " + quoteLatin1(reinterpret_cast<const id3_latin1_t *>(frame.id), 4) +
        ", \"flags\": " + std::to_string(frame.flags) +
        ", \"group_id\": " + std::to_string(frame.group_id);
    if (frame.encoded) {
        out += ", \"encoded\": " + hex(frame.encoded, frame.encoded_length) +
               ", \"encryption_method\": " + std::to_string(frame.encryption_method) +
               ", \"decoded_length\": " + std::to_string(frame.decoded_length);
    }
    out += ", \"fields\": [";
    for (unsigned i = 0; i < frame.nfields; ++i) {
        const union id3_field &field = frame.fields[i];
        const unsigned type = field.type;
        out += i ? ", " : "";
        out += "{\"type\": \"";
        out += type < std::size(kTypeNames) ? kTypeNames[type] : "UNKNOWN";
        out += "\", \"value\": " + fieldValue(field) + "}";
    }
    return out + "]}";
}

std::string tagJson(const id3_tag &tag) {
    char version[16];
    std::snprintf(version, sizeof version, "0x%04x", static_cast<unsigned>(tag.version));
    std::string out = "{\n  \"version\": \"" + std::string(version) + "\",\n" +
                      "  \"flags\": " + std::to_string(tag.flags) + ",\n" +
                      "  \"extendedflags\": " + std::to_string(tag.extendedflags) + ",\n" +
                      "  \"restrictions\": " + std::to_string(tag.restrictions) + ",\n" +
                      "  \"options\": " + std::to_string(tag.options) + ",\n" + "  \"frames\": [";
    for (unsigned i = 0; i < tag.nframes; ++i)
        out += (i ? ",\n" : "\n") + frameJson(*tag.frames[i]);
    return out + (tag.nframes ? "\n  ]\n}\n" : "]\n}\n");
}

// The tag at the start of the data, or else an ID3v1 tag in its last 128 bytes.
TagPtr parseInput(const std::vector<id3_byte_t> &data) {
    const auto length = static_cast<id3_length_t>(data.size());
    if (data.size() > 0xFFFFFFFFu) return nullptr;
    if (id3_tag_query(data.data(), length) > 0) return TagPtr(id3_tag_parse(data.data(), length));
    if (data.size() >= 128) {
        const id3_byte_t *tail = data.data() + data.size() - 128;
        if (id3_tag_query(tail, 128) == 128) return TagPtr(id3_tag_parse(tail, 128));
    }
    return nullptr;
}

// One line on standard error for each frame the ID3v2.3 render cannot keep as it was read.
void noteRenderFates(const id3_tag *tag) {
    if (tag->options & ID3_TAG_OPTION_ID3V1) return;
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        const id3_frame *frame = tag->frames[i];  // IDs are four of A-Z and 0-9
        const id3::FrameFate fate = id3::frameFateUnderV23(frame);
        const char *what =
            fate == id3::FrameFate::uncompressed
                ? "written uncompressed: compression would not make it shorter"
            : fate == id3::FrameFate::leftOutUndecoded
                ? "left out: it was kept undecoded for format flags that the 2.3.0 header "
                  "cannot announce"
            : fate == id3::FrameFate::leftOutOldId
                ? "left out: under the 2.3.0 header its ID names a frame of other fields"
                : nullptr;
        if (what) std::fprintf(stderr, "id3dump: frame %s %s\n", frame->id, what);
    }
}

bool writeRender(const char *path, id3_tag *tag) {
    noteRenderFates(tag);
    const id3_length_t size = id3_tag_render(tag, nullptr);
    std::vector<id3_byte_t> bytes(size);
    if (size && id3_tag_render(tag, bytes.data()) != size) {
        std::fprintf(stderr, "id3dump: render size changed between measuring and writing\n");
        return false;
    }
    std::unique_ptr<FILE, FileCloser> out(std::fopen(path, "wb"));
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
        std::fprintf(stderr, "id3dump: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "id3dump: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const char *input = nullptr;
    const char *render = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--render" && i + 1 < argc) {
            render = argv[++i];
        } else if (!input && (arg == "-" || !arg.starts_with("-"))) {
            input = argv[i];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    std::vector<id3_byte_t> data;
    const bool fromStdin = !input || std::string_view(input) == "-";
    std::unique_ptr<FILE, FileCloser> file;
    if (!fromStdin) {
        file.reset(std::fopen(input, "rb"));
        if (!file) {
            std::fprintf(stderr, "id3dump: cannot open %s: %s\n", input, std::strerror(errno));
            return 1;
        }
    }
    if (!readAll(fromStdin ? stdin : file.get(), data)) {
        std::fprintf(stderr, "id3dump: cannot read %s\n", fromStdin ? "standard input" : input);
        return 1;
    }

    TagPtr tag = parseInput(data);
    if (!tag) {
        std::fprintf(stderr, "id3dump: %s: no ID3 tag that parses (%zu bytes read)\n",
                     fromStdin ? "standard input" : input, data.size());
        return 1;
    }
    std::fputs(tagJson(*tag).c_str(), stdout);
    if (render && !writeRender(render, tag.get())) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
