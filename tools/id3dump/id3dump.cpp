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

#include "id3json.h"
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
    "                header over ID3v2.4 frames, or 128 bytes of ID3v1 for a tag read from\n"
    "                ID3v1). OUT is left empty when the tag renders to nothing.\n"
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

bool writeRender(const char *path, id3_tag *tag) {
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
    std::fputs(id3json::tagJson(*tag).c_str(), stdout);
    if (render && !writeRender(render, tag.get())) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
