// id3dump: reads an ID3 tag from a file or standard input, parses it with the id3 codec and
// prints it as JSON; --render FILE also writes the tag as the codec renders it.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "id3tag.h"
#include "stationclient.h"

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
    "JSON cannot carry raw, and control characters, are escaped; surrogates and code points\n"
    "above U+10FFFF print as U+FFFD, so the output is always valid JSON. A frame\n"
    "whose body was kept undecoded (encrypted, or unknown format flags) also has \"encoded\"\n"
    "(hex), \"encryption_method\" and \"decoded_length\".\n"
    "\n"
    "Only the tag is read: the tag at the start, as long as its header says (at most 16 MiB),\n"
    "or the last 128 bytes of the input.\n"
    "\n"
    "Exit status: 0 on success; 1 when the input holds no tag that parses, or on an I/O\n"
    "error; 2 on a usage error. Every error is one line on standard error.\n";

struct TagDeleter {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The most id3dump reads of one input: a tag larger than this is refused before it is read.
constexpr size_t kMaxInput = size_t{16} << 20;
constexpr size_t kV1Size = 128;

// Appends up to `count` more bytes from `in`; false on a read error.
bool readMore(FILE *in, std::vector<id3_byte_t> &out, size_t count) {
    const size_t had = out.size();
    out.resize(had + count);
    const size_t n = std::fread(out.data() + had, 1, count, in);
    out.resize(had + n);
    return !std::ferror(in);
}

// What parseInput looks at: the tag's bytes, or an error for one line on standard error.
struct Input {
    std::vector<id3_byte_t> bytes;
    size_t bytesRead = 0;
    std::string error;
};

// Reads only what can hold the tag: the tag that starts the input, as long as its header says
// it is, or else the last 128 bytes (from the end of a file; through a pipe, at most kMaxInput
// bytes are read to reach them).
Input readTag(FILE *in) {
    Input input;
    if (!readMore(in, input.bytes, kV1Size)) return {{}, 0, "cannot read"};
    const int32_t size = id3_tag_query(input.bytes.data(), input.bytes.size());
    if (size > 0) {
        if (static_cast<size_t>(size) > kMaxInput) {
            return {{},
                    0,
                    "its tag says it is " + std::to_string(size) + " bytes, more than the " +
                        std::to_string(kMaxInput >> 20) + " MiB id3dump reads"};
        }
        if (static_cast<size_t>(size) > input.bytes.size() &&
            !readMore(in, input.bytes, static_cast<size_t>(size) - input.bytes.size())) {
            return {{}, 0, "cannot read"};
        }
        input.bytesRead = input.bytes.size();
        return input;
    }
    if (input.bytes.size() < kV1Size) {  // the whole input, too short for anything else
        input.bytesRead = input.bytes.size();
        return input;
    }
    if (fseeko(in, -static_cast<off_t>(kV1Size), SEEK_END) == 0) {
        const off_t end = ftello(in) + static_cast<off_t>(kV1Size);
        input.bytes.clear();
        if (!readMore(in, input.bytes, kV1Size)) return {{}, 0, "cannot read"};
        input.bytesRead = static_cast<size_t>(end);
        return input;
    }
    // Not seekable: keep the last 128 bytes of what streams by.
    std::vector<id3_byte_t> block;
    size_t total = input.bytes.size();
    for (;;) {
        block.clear();
        if (!readMore(in, block, 65536)) return {{}, 0, "cannot read"};
        if (block.empty()) break;
        total += block.size();
        if (total > kMaxInput) {
            return {{},
                    0,
                    "more than " + std::to_string(kMaxInput >> 20) +
                        " MiB without a tag at its start; give the file instead"};
        }
        input.bytes.insert(input.bytes.end(), block.begin(), block.end());
        input.bytes.erase(input.bytes.begin(), input.bytes.end() - kV1Size);
    }
    input.bytesRead = total;
    return input;
}

// The tag at the start of the data, or else an ID3v1 tag in its last 128 bytes.
TagPtr parseInput(const std::vector<id3_byte_t> &data) {
    const auto length = static_cast<id3_length_t>(data.size());
    if (id3_tag_query(data.data(), length) > 0) return TagPtr(id3_tag_parse(data.data(), length));
    if (data.size() >= kV1Size) {
        const id3_byte_t *tail = data.data() + data.size() - kV1Size;
        if (id3_tag_query(tail, kV1Size) == kV1Size) return TagPtr(id3_tag_parse(tail, kV1Size));
    }
    return nullptr;
}

// One line on standard error for each frame the ID3v2.3 render cannot keep as it was read.
void noteRenderFates(const id3_tag *tag) {
    if (tag->options & ID3_TAG_OPTION_ID3V1) return;
    for (uint32_t i = 0; i < tag->nframes; ++i) {
        const id3_frame *frame = tag->frames[i];  // IDs are four of A-Z and 0-9
        const id3_frame_fate fate = id3_frame_renderfate(frame);
        const char *what =
            fate == ID3_FRAME_FATE_UNCOMPRESSED
                ? "written uncompressed: compression would not make it shorter"
            : fate == ID3_FRAME_FATE_LEFTOUT_UNDECODED
                ? "left out: it was kept undecoded for format flags that the 2.3.0 header "
                  "cannot announce"
            : fate == ID3_FRAME_FATE_LEFTOUT_OLDID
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
    // A tag that renders to nothing leaves OUT empty (and no null buffer reaches fwrite).
    std::unique_ptr<FILE, FileCloser> out(std::fopen(path, "wb"));
    if (!out || (size != 0 && std::fwrite(bytes.data(), 1, size, out.get()) != size)) {
        std::fprintf(stderr, "id3dump: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (std::fclose(out.release()) != 0) {
        std::fprintf(stderr, "id3dump: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

int usageError(const std::string &message) { return toolutil::usageError("id3dump", message); }

}  // namespace

int main(int argc, char **argv) {
    const char *input = nullptr;
    const char *render = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--render") {
            if (i + 1 >= argc) return usageError("--render needs a file name");
            render = argv[++i];
        } else if (arg != "-" && arg.starts_with("-")) {
            return usageError("unknown option '" + std::string(arg) + "'");
        } else if (input) {
            return usageError("one input at most, and '" + std::string(arg) + "' is a second");
        } else {
            input = argv[i];
        }
    }

    const bool fromStdin = !input || std::string_view(input) == "-";
    const std::string name = fromStdin ? "standard input" : input;
    std::unique_ptr<FILE, FileCloser> file;
    if (!fromStdin) {
        file.reset(std::fopen(input, "rb"));
        if (!file) {
            std::fprintf(stderr, "id3dump: cannot open %s: %s\n", input, std::strerror(errno));
            return 1;
        }
    }
    const Input data = readTag(fromStdin ? stdin : file.get());
    if (!data.error.empty()) {
        std::fprintf(stderr, "id3dump: %s: %s\n", name.c_str(), data.error.c_str());
        return 1;
    }

    TagPtr tag = parseInput(data.bytes);
    if (!tag) {
        std::fprintf(stderr, "id3dump: %s: no ID3 tag that parses (%zu bytes read)\n", name.c_str(),
                     data.bytesRead);
        return 1;
    }
    std::fputs(id3json::tagJson(*tag).c_str(), stdout);
    if (render && !writeRender(render, tag.get())) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
