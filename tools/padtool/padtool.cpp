// padtool: shows and validates XML PAD documents, and writes the PAD document of a PSD file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "id3tag.h"
#include "stationclient.h"
#include "vamtdi_show.h"
#include "xmlcmsg.hpp"

namespace {

// Printed on standard output for --help or -h, wherever that option stands on the command line;
// the 1 MiB it names is kMaxInput.
constexpr const char *kUsage =
    "usage: padtool show FILE\n"
    "       padtool validate [--schema XSD] FILE\n"
    "       padtool from-psd FILE\n"
    "       padtool --help\n"
    "\n"
    "Reads XML PAD documents (the program-associated data of a PSD message written as XML) and\n"
    "PSD files. FILE \"-\" is standard input. Documents are read without network access, DTD\n"
    "loading or entity substitution; at most 1 MiB of input is read.\n"
    "\n"
    "  show FILE      print the PAD fields of the document, one a line, as the relay's display\n"
    "                 shows them: Title, Artist, Album, Track, Genre, Description, Body, Price,\n"
    "                 ValidUntil, ContactUrl, RecvAs, SellerName, ProductDesc (the first element\n"
    "                 of each name; \"(null)\" when there is none).\n"
    "  validate FILE  validate the document against the schema and print libxml2's findings as\n"
    "                 FILE:LINE: message, then \"FILE validates\" or \"FILE fails to validate\".\n"
    "                 The schema is XSD, or quillonpsd.xsd in the working directory, or\n"
    "                 config/quillonpsd.xsd.\n"
    "  from-psd FILE  read a PSD file (the bare ID3 tag, as psdtool save writes it) and print\n"
    "                 its PAD document: PSD with the groups Song, Comment and Commercial.\n"
    "\n"
    "Control characters read from a file are printed as \\xNN (\\u00NN for C1 controls);\n"
    "from-psd writes them, except tab and line feed, as U+FFFD.\n"
    "\n"
    "Exit status: 0 on success; 1 when the document does not parse or validate, the schema\n"
    "cannot be read, or on an I/O error; 2 on a usage error. Every error is one line on\n"
    "standard error.\n";

// 1 MiB is 1048576 bytes; readInput reads one byte beyond it so that a larger input can be told
// apart without reading all of it.
constexpr size_t kMaxInput = size_t{1} << 20;
constexpr int kExitOk = 0;
constexpr int kExitFail = 1;

// Both helpers put the tool name on the error line and return the exit status that main and the
// commands pass back unchanged.
int usageError(const std::string &message) { return toolutil::usageError("padtool", message); }

int failure(const std::string &message) { return toolutil::fail("padtool", message); }

// File names, options and document texts go through this before they are printed, whether on
// standard output or in an error line.
std::string shown(std::string_view text) {
    return xmlcmsgi_escape(text);
}

// Lets unique_ptr close a file opened by readInput; standard input is never put in it, so it stays
// open.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// The whole input, at most kMaxInput bytes; an error text otherwise.
std::optional<std::string> readInput(const std::string &name, std::string &error) {
    // Stays empty for "-", so standard input is read but never closed.
    std::unique_ptr<FILE, FileCloser> owned;
    FILE *in = stdin;
    if (name != "-") {
        owned.reset(std::fopen(name.c_str(), "rb"));
        if (!owned) {
            error = "cannot open '" + shown(name) + "': " + std::strerror(errno);
            return std::nullopt;
        }
        // Opening a folder for reading can succeed, so fstat catches it to give a clear error; if
        // fstat itself fails, reading simply goes on.
        struct stat info {};
        if (fstat(fileno(owned.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
            error = "'" + shown(name) + "' is a folder";
            return std::nullopt;
        }
        in = owned.get();
    }
    // One fread of kMaxInput + 1 bytes: a 1048576-byte file gives n = 1048576 and is taken, while
    // any larger one gives n = 1048577 and is refused.
    std::string bytes(kMaxInput + 1, '\0');
    const size_t n = std::fread(bytes.data(), 1, bytes.size(), in);
    if (std::ferror(in)) {
        error = "cannot read '" + shown(name) + "'";
        return std::nullopt;
    }
    if (n > kMaxInput) {
        error = "'" + shown(name) + "' is larger than 1 MiB";
        return std::nullopt;
    }
    // Shrinks the buffer to the bytes actually read, so the document length is exact.
    bytes.resize(n);
    return bytes;
}

using Finding = XmlcmsgFinding;
using Doc = XmlcmsgDoc;
// Handed to the library together with &findings, so its messages are collected in that vector.
constexpr XMLCMSG_REPORT_FUNC_t collect = xmlcmsgi_collect;

// The document of FILE, or an error line (the first finding) and nothing.
Doc readDocument(const std::string &name, std::vector<Finding> &findings, std::string &error) {
    // When reading fails, findings stay empty; validate relies on that to tell an unread file from
    // one that does not parse.
    const auto bytes = readInput(name, error);
    if (!bytes) return nullptr;
    // The cast to int cannot overflow, because readInput never returns more than 1 MiB.
    Doc doc(xmlcmsg_readPad(bytes->data(), static_cast<int>(bytes->size()), collect, &findings));
    if (!doc) {
        error = "'" + shown(name) + "' is not a well-formed XML document";
        // Only the first finding joins the error line; validate prints them all.
        if (!findings.empty()) {
            error += " (line " + std::to_string(findings.front().line) + ": " +
                     findings.front().message + ")";
        }
    }
    return doc;
}

// Prints the fields in the order of vamtdi_padFields, the label directly followed by the text of
// the first matching element.
int show(const std::string &name) {
    std::vector<Finding> findings;
    std::string error;
    Doc doc = readDocument(name, findings, error);
    if (!doc) return failure(error);
    XMLCMSG_NODEPTR_t root = xmlcmsg_xmlDocGetRootElement(doc.get());
    for (const VAMTDI_PAD_FIELD_t &field : vamtdi_padFields) {
        XMLCMSG_CHAR_t *text = xmlcmsg_xmlFindElement(root, field.element);
        std::printf(
            "%s%s\n", field.label,
            text != nullptr ? shown(reinterpret_cast<const char *>(text)).c_str() : "(null)");
        // The text found is owned by the caller and freed here after it has been printed; "(null)"
        // stands for a missing element.
        if (text != nullptr) xmlcmsg_xmlFree(text);
    }
    return kExitOk;
}

// Schema precedence: --schema, then the path xmlcmsg_schemaPath gives when it returns 1, then the
// file under config/.
std::string schemaFor(const std::optional<std::string> &given) {
    if (given) return *given;
    CHAR path[4096];
    if (xmlcmsg_schemaPath(path, sizeof path) == 1) return path;
    // The two literals are joined at compile time, so XMLCMSG_SCHEMA_FILE has to be a string
    // literal.
    return "config/" XMLCMSG_SCHEMA_FILE;
}

int validate(const std::string &name, const std::optional<std::string> &schemaGiven) {
    std::vector<Finding> findings;
    std::string error;
    const std::string label = shown(name);
    Doc doc = readDocument(name, findings, error);
    // A null document with no findings means the input was never read, which is an error rather
    // than a validation result.
    if (!doc && findings.empty()) return failure(error);  // not read at all
    // A document that does not parse is reported in the same FILE:LINE form as schema findings and
    // exits with 1.
    if (!doc) {
        for (const Finding &f : findings)
            std::printf("%s:%d: %s\n", label.c_str(), f.line, f.message.c_str());
        std::printf("%s fails to validate\n", label.c_str());
        return kExitFail;
    }
    // Cleared so that messages from parsing a document that did parse are not printed as
    // validation findings.
    findings.clear();
    const std::string schema = schemaFor(schemaGiven);
    const UINT32 code = xmlcmsg_xmlValidateWith(doc.get(), schema.c_str(), collect, &findings);
    // The validation did not run, so the schema is at fault, not the document: a failure, not
    // "fails to validate".
    if (code == XMLCMSG_VALIDATE_NOT_RUN) {
        std::string why = "schema '" + shown(schema) + "' could not be read or parsed";
        if (!findings.empty()) why += " (" + findings.front().message + ")";
        return failure(why);
    }
    for (const Finding &f : findings)
        std::printf("%s:%d: %s\n", label.c_str(), f.line, f.message.c_str());
    // 0 means valid; any other code except XMLCMSG_VALIDATE_NOT_RUN means the document fails.
    std::printf("%s %s\n", label.c_str(), code == 0 ? "validates" : "fails to validate");
    return code == 0 ? kExitOk : kExitFail;
}

// ---- from-psd ---------------------------------------------------------------------------

// UTF-8 of a code point that an XML document can carry and a terminal shows safely; controls
// other than tab and line feed, and what XML cannot hold, become U+FFFD.
void appendXmlChar(std::string &out, uint32_t c) {
    // C0 controls other than tab and LF, plus DEL and the C1 range 0x7F..0x9F; a carriage return
    // 0x0D, for example, becomes U+FFFD, written as EF BF BD.
    const bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
    if (control || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF)
        c = 0xFFFD;
    id3_utf8_t bytes[6];  // the longest form the codec writes
    const id3_length_t n = id3_utf8_encodechar(bytes, c);
    out.append(reinterpret_cast<const char *>(bytes), n);
}

// The text of an ID3 field as UTF-8 fit for XML; nothing for a field that holds no text.
std::optional<std::string> fieldText(const union id3_field &field) {
    std::string out;
    const id3_ucs4_t *ucs4 = nullptr;
    switch (field.type) {
        case ID3_FIELD_TYPE_LATIN1:
        case ID3_FIELD_TYPE_LATIN1FULL:
            // A Latin-1 byte has the same value as its code point, so each byte goes straight to
            // appendXmlChar.
            if (field.latin1.ptr == nullptr) return std::nullopt;
            for (const id3_latin1_t *p = field.latin1.ptr; *p; ++p) appendXmlChar(out, *p);
            return out;
        case ID3_FIELD_TYPE_STRING:
            ucs4 = id3_field_getstring(&field);
            break;
        case ID3_FIELD_TYPE_STRINGFULL:
            ucs4 = id3_field_getfullstring(&field);
            break;
        case ID3_FIELD_TYPE_STRINGLIST:
            // A string list gives only its first string; an empty list gives no text.
            ucs4 = id3_field_getnstrings(&field) > 0 ? id3_field_getstrings(&field, 0) : nullptr;
            break;
        case ID3_FIELD_TYPE_DATE:
            // An unset date is all zeros, or empty: no date.
            if (std::strspn(field.immediate.value, "0") == std::strlen(field.immediate.value))
                return std::nullopt;
            // Each char is cast to unsigned char so that a byte of 0x80 or more is not
            // sign-extended into a huge code point.
            for (const char *p = field.immediate.value; *p; ++p)
                appendXmlChar(out, static_cast<unsigned char>(*p));
            return out;
        case ID3_FIELD_TYPE_INT8:
            // The mask keeps 0..255, so a value read back as -1 is printed as "255".
            return std::to_string(id3_field_getint(&field) & 0xFF);
        default:
            return std::nullopt;
    }
    // Covers all three string cases, whose getters may return null.
    if (ucs4 == nullptr) return std::nullopt;
    for (; *ucs4; ++ucs4) appendXmlChar(out, *ucs4);
    return out;
}

// field is an index into the frame's fields, checked against nfields before it is used.
struct PadElement {
    const char *frame;
    unsigned field;
    const char *element;
    bool required;  // written, empty if need be, whenever the frame is there
};

struct PadGroup {
    const char *name;
    std::vector<PadElement> elements;
};

// The order here gives the order of groups and elements in the output; COMM fields 2 and 3 become
// Description and Body.
const PadGroup kGroups[] = {
    {"Song",
     {{"TIT2", 1, "Title", false},
      {"TPE1", 1, "Artist", false},
      {"TALB", 1, "Album", false},
      {"TRCK", 1, "Track", false},
      {"TCON", 1, "Genre", false}}},
    {"Comment", {{"COMM", 2, "Description", true}, {"COMM", 3, "Body", false}}},
    {"Commercial",
     {{"COMR", 1, "Price", true},
      {"COMR", 2, "ValidUntil", false},
      {"COMR", 3, "ContactUrl", false},
      {"COMR", 4, "RecvAs", false},
      {"COMR", 5, "SellerName", false},
      {"COMR", 6, "ProductDesc", false}}},
};

struct TagDelete {
    void operator()(id3_tag *tag) const { id3_tag_delete(tag); }
};

int fromPsd(const std::string &name) {
    std::string error;
    const auto bytes = readInput(name, error);
    if (!bytes) return failure(error);
    // The whole input is parsed as one tag; a null result means no tag could be parsed.
    std::unique_ptr<id3_tag, TagDelete> tag(
        id3_tag_parse(reinterpret_cast<const id3_byte_t *>(bytes->data()),
                      static_cast<id3_length_t>(bytes->size())));
    if (!tag) return failure("'" + shown(name) + "' holds no ID3 tag that parses");

    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    // A null doc leaves root null as well, so both allocation failures end in the same error.
    xmlNodePtr root = doc ? xmlNewNode(nullptr, BAD_CAST "PSD") : nullptr;
    if (!root) return failure("out of memory");
    xmlDocSetRootElement(doc.get(), root);
    for (const PadGroup &group : kGroups) {
        // The group element is created only once one of its elements has text, so a group with
        // nothing to show is left out entirely.
        xmlNodePtr groupNode = nullptr;
        for (const PadElement &e : group.elements) {
            const id3_frame *frame = id3_tag_findframe(tag.get(), e.frame, 0);
            // Only the first frame with each ID is read; a frame with too few fields is skipped.
            if (frame == nullptr || e.field >= frame->nfields) continue;
            std::optional<std::string> text = fieldText(frame->fields[e.field]);
            // A required element is written empty when its frame exists but the field holds no
            // text.
            if (!text && e.required) text = "";
            if (!text) continue;
            if (groupNode == nullptr)
                groupNode = xmlNewChild(root, nullptr, BAD_CAST group.name, nullptr);
            if (groupNode == nullptr || xmlNewTextChild(groupNode, nullptr, BAD_CAST e.element,
                                                        BAD_CAST text->c_str()) == nullptr) {
                return failure("out of memory");
            }
        }
    }
    xmlChar *out = nullptr;
    int size = 0;
    // The final 1 asks for indented output; a null buffer afterwards is treated as an allocation
    // failure.
    xmlDocDumpFormatMemoryEnc(doc.get(), &out, &size, "UTF-8", 1);
    if (out == nullptr) return failure("out of memory");
    const bool written =
        std::fwrite(out, 1, static_cast<size_t>(size), stdout) == static_cast<size_t>(size);
    xmlcmsg_xmlFree(out);
    if (!written || std::fflush(stdout) != 0) return failure("cannot write the document");
    return kExitOk;
}

}  // namespace

// Options may appear before or after the command; --help wins as soon as it is seen, and later
// arguments are not checked.
int main(int argc, char **argv) {
    std::vector<std::string> positional;
    std::optional<std::string> schema;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--schema") {
            if (i + 1 >= argc) return usageError("--schema needs a file name");
            schema = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            return usageError("unknown option '" + shown(arg) + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) return usageError("a command is needed: show, validate or from-psd");
    const std::string &command = positional[0];
    if (command != "show" && command != "validate" && command != "from-psd")
        return usageError("unknown command '" + shown(command) + "'");
    // Exactly the command and one FILE; --schema is not counted here because it was taken out with
    // its value.
    if (positional.size() != 2) return usageError(command + " takes one FILE");
    // Checked after the command is known, so --schema before "show" is still refused.
    if (schema && command != "validate") return usageError("--schema belongs to validate");
    if (command == "show") return show(positional[1]);
    if (command == "validate") return validate(positional[1], schema);
    // The only command left after the checks above is from-psd.
    return fromPsd(positional[1]);
}
