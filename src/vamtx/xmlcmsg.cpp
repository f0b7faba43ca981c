/*
 * Filename: xmlcmsg.cpp
 *
 * Description: libxml2 wrappers, element search and schema validation of XML PAD documents
 *
 */
#include "xmlcmsg.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cfg.h"
#include "log.h"
#include "xmlcmsg.hpp"

// The validation's records carry the source name "xmlcmsg".
#define XMLCMSG_LOG(fileLvl, dispLvl, ...) \
    log_print(__LINE__, "xmlcmsg", LOG_LEVELS(fileLvl, dispLvl), __VA_ARGS__)

namespace {

// Entity references followed inside one element's content, one within another; libxml2 itself
// refuses deeper nesting while it parses.
constexpr int kMaxEntityDepth = 40;
// Element nesting followed by the content walk: libxml2 builds no deeper tree (256) without
// XML_PARSE_HUGE, and a tree built by hand deeper than this is not walked further.
constexpr int kMaxWalkDepth = 1024;

// The added options are ORed in first and the refused ones masked out last, so a refused bit never
// survives whatever the caller asked. Example: NOENT with NOBLANKS comes out as NOBLANKS with
// NONET.
int safeOptions(int options) {
    return (options | XMLCMSG_READ_OPTIONS_ADDED) & ~XMLCMSG_READ_OPTIONS_REFUSED;
}

// Documents and schemas never reach the network, whatever a caller's options say: the schema
// parser has no option of its own for it.
void refuseNetwork() {
    // call_once installs the no-network loader a single time even when several threads make their
    // first read at once; every later call returns at once.
    static std::once_flag once;
    std::call_once(once, [] { xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader); });
}

// A null message becomes an empty line rather than reaching xmlcmsgi_escape, which strips trailing
// line feeds and escapes control bytes.
std::string escapeLine(const char *text) {
    return text != nullptr ? xmlcmsgi_escape(text) : std::string();
}

// The reporter used when a caller gives none: each finding becomes a level-5 record, with the line
// number shown only when it is positive.
void logReport(void *, SINT32 line, const CHAR *message) {
    if (line > 0) {
        XMLCMSG_LOG(5, 5, "   line %d: %s", static_cast<int>(line), message);
    } else {
        XMLCMSG_LOG(5, 5, "   %s", message);
    }
}

// One caller's destination for findings: its report function and argument, plus generic-error text
// held back until a line feed completes it.
struct Reporter {
    XMLCMSG_REPORT_FUNC_t func;
    void *arg;
    std::string pending;  // a generic message arrives in pieces, up to its line feed

    // noexcept because libxml2 calls this from its C callbacks; an exception from escaping or from
    // the report function must not unwind through those frames, so it is swallowed.
    void say(SINT32 line, const char *text) noexcept {
        try {
            func(arg, line, escapeLine(text).c_str());
        } catch (...) {  // out of memory: the finding is lost, the read goes on
        }
    }
};

// ctx is the Reporter that ErrorCapture or a schema context registered; a call without one is
// ignored.
void onStructuredError(void *ctx, xmlErrorPtr error) {
    if (ctx == nullptr || error == nullptr) return;
    static_cast<Reporter *>(ctx)->say(error->line, error->message);
}

// Each piece is formatted into 1024 bytes, longer pieces being cut, and appended to pending. At
// most the first complete line goes out per call. Example: pieces "a" then "b\n" give one finding
// "ab"; any further complete lines wait for the next call or the destructor.
void onGenericError(void *ctx, const char *format, ...) {
    if (ctx == nullptr) return;
    auto *reporter = static_cast<Reporter *>(ctx);
    char piece[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    try {
        reporter->pending += piece;
        const size_t end = reporter->pending.find('\n');
        if (end == std::string::npos) return;
        reporter->say(0, reporter->pending.substr(0, end).c_str());
        reporter->pending.erase(0, end + 1);
    } catch (...) {
        // After an allocation failure the partial text is dropped, so that it cannot prefix an
        // unrelated later line.
        reporter->pending.clear();
    }
}

// Routes the calling thread's libxml2 findings to a reporter while it lives (libxml2 keeps its
// error handlers per thread).
class ErrorCapture {
  public:
    // The thread's current handlers and contexts are saved before the reporter's are installed, so
    // that nested captures restore one another in reverse order.
    explicit ErrorCapture(Reporter &reporter)
        : reporter_(reporter),
          structured_(xmlStructuredError),
          structuredCtx_(xmlStructuredErrorContext),
          generic_(xmlGenericError),
          genericCtx_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(&reporter, onStructuredError);
        xmlSetGenericErrorFunc(&reporter, onGenericError);
    }
    // Text left without a line feed is sent first, as one finding, while the reporter is still
    // installed.
    ~ErrorCapture() {
        if (!reporter_.pending.empty()) reporter_.say(0, reporter_.pending.c_str());
        xmlSetStructuredErrorFunc(structuredCtx_, structured_);
        xmlSetGenericErrorFunc(genericCtx_, generic_);
    }
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;

  private:
    Reporter &reporter_;
    xmlStructuredErrorFunc structured_;
    void *structuredCtx_;
    xmlGenericErrorFunc generic_;
    void *genericCtx_;
};

// A null report sends the findings to the log through logReport.
Reporter reporterFor(XMLCMSG_REPORT_FUNC_t report, void *arg) {
    return report != nullptr ? Reporter{report, arg, {}} : Reporter{logReport, nullptr, {}};
}

// The capture lives until xmlReadMemory returns, so every parse finding of this document reaches
// the reporter.
XMLCMSG_DOCPTR_t readMemory(const char *buffer, int size, const char *URL, const char *encoding,
                            int options, Reporter &reporter) {
    refuseNetwork();
    ErrorCapture capture(reporter);
    return xmlReadMemory(buffer, size, URL, encoding, safeOptions(options));
}

// The text of a node's subtree as xmlNodeGetContent gives it (texts and CDATA, entity
// references expanded; comments and processing instructions left out), or false when it would
// pass XMLCMSG_MAX_CONTENT bytes.
bool appendContent(const xmlNode *node, std::string &out, int depth, int entityDepth) {
    // Too deep counts like too long: false, and the element's whole content is refused.
    if (depth > kMaxWalkDepth) return false;
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE: {
            const size_t n = node->content != nullptr
                                 ? std::strlen(reinterpret_cast<const char *>(node->content))
                                 : 0;
            // Checked before appending. Example: 1,048,000 bytes held plus a 600-byte text gives
            // 1,048,600, which is above 1,048,576, so the result is false.
            if (out.size() + n > XMLCMSG_MAX_CONTENT) return false;
            out.append(reinterpret_cast<const char *>(node->content), n);
            return true;
        }
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
                if (!appendContent(c, out, depth + 1, entityDepth)) return false;
            }
            return true;
        // The declaration is looked up in the document and its children are walked again at each
        // reference. The size bound is what stops many references to one large entity; an
        // undeclared entity adds nothing.
        case XML_ENTITY_REF_NODE: {
            const xmlEntity *entity = xmlGetDocEntity(node->doc, node->name);
            if (entity == nullptr) return true;
            if (entityDepth >= kMaxEntityDepth) return false;
            for (const xmlNode *c = entity->children; c != nullptr; c = c->next) {
                if (!appendContent(c, out, depth + 1, entityDepth + 1)) return false;
            }
            return true;
        }
        // Comments, processing instructions and any other node type add no text.
        default:
            return true;
    }
}

// The returned copy comes from xmlStrndup and is released with xmlFree. Any exception while the
// string grows yields NULL, like content that is too long.
XMLCMSG_CHAR_t *boundedContent(const xmlNode *element) {
    try {
        std::string text;
        if (!appendContent(element, text, 0, 0)) {
            XMLCMSG_LOG(5, 5, "   content of element %s passes %u bytes: not taken",
                        escapeLine(reinterpret_cast<const char *>(element->name)).c_str(),
                        XMLCMSG_MAX_CONTENT);
            return nullptr;
        }
        return xmlStrndup(reinterpret_cast<const xmlChar *>(text.data()),
                          static_cast<int>(text.size()));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

std::string xmlcmsgi_escape(std::string_view text, bool utf8) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    char esc[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80 && c <= 0x9F)) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else if (utf8 && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", next);
            out += esc;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A report function for collecting findings: arg must point to a std::vector<XmlcmsgFinding>,
// which receives one entry per finding.
void xmlcmsgi_collect(void *arg, SINT32 line, const CHAR *message) {
    static_cast<std::vector<XmlcmsgFinding> *>(arg)->push_back({static_cast<int>(line), message});
}

extern "C" {

// top is a_node's parent, so the walk covers a_node, its following siblings and their subtrees,
// and ends on climbing back to top. The first element whose name matches wins, without its own
// subtree being searched further.
XMLCMSG_CHAR_t *xmlcmsg_xmlFindElement(XMLCMSG_NODEPTR_t a_node, const char *string) {
    if (a_node == nullptr || string == nullptr) return nullptr;
    const auto *name = reinterpret_cast<const xmlChar *>(string);
    // Depth first without recursion; entity references are not entered (their content is the
    // entity's, shared by every reference, and may hold the same subtree many times over).
    const xmlNode *top = a_node->parent;
    const xmlNode *node = a_node;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, name)) {
            return boundedContent(node);
        }
        if (node->children != nullptr && node->type != XML_ENTITY_REF_NODE) {
            node = node->children;
            continue;
        }
        // Climbs until a node has a next sibling. When a_node has no parent, top is null and the
        // climb ends at null, returning NULL below.
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == top) return nullptr;
        }
        if (node != nullptr) node = node->next;
    }
    return nullptr;
}

// path first receives the bare name, so on a result of 2 it still names the working-directory
// file.
UINT32 xmlcmsg_schemaPath(CHAR *path, UINT32 pathLen) {
    if (path == nullptr || pathLen == 0) return 2;
    std::snprintf(path, pathLen, "%s", XMLCMSG_SCHEMA_FILE);
    if (::access(XMLCMSG_SCHEMA_FILE, R_OK) == 0) return 1;
    // Beside the configuration database: a process started from elsewhere with
    // "-config config/olmo.cfg" finds the schema shipped next to it.
    CFG_STAT_t stat{};
    // cfg_stat supplies the database's file name; without an initialised database or with an empty
    // name there is nowhere else to look.
    if (cfg_stat(&stat) != 1 || !stat.init || stat.fileName[0] == '\0') return 2;
    // strnlen keeps the copy within the field even when the name fills it.
    std::string dir(stat.fileName, strnlen(stat.fileName, sizeof stat.fileName));
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return 2;  // the database is in the working directory too
    // Example: "config/olmo.cfg" has its last slash at 6, giving "config/quillonpsd.xsd".
    const std::string beside = dir.substr(0, slash + 1) + XMLCMSG_SCHEMA_FILE;
    // A readable path that would not fit is refused, leaving the bare name in path.
    if (::access(beside.c_str(), R_OK) != 0 || beside.size() >= pathLen) return 2;
    std::snprintf(path, pathLen, "%s", beside.c_str());
    return 1;
}

// The three libxml2 handles are freed here only after the capture has closed. The result is 0 when
// the document is valid, libxml2's positive code when it is not, and NOT_RUN otherwise.
XMLXMSG_VALIDERRORCODE_t xmlcmsg_xmlValidateWith(XMLCMSG_DOCPTR_t xmlDoc, const CHAR *schemaFile,
                                                 XMLCMSG_REPORT_FUNC_t report, void *arg) {
    XMLCMSG_LOG(5, 5, "xmlcmsg_xmlValidate ...");
    Reporter reporter = reporterFor(report, arg);
    XMLXMSG_VALIDERRORCODE_t code = XMLCMSG_VALIDATE_NOT_RUN;
    xmlSchemaParserCtxtPtr parser = nullptr;
    xmlSchemaPtr schema = nullptr;
    xmlSchemaValidCtxtPtr valid = nullptr;
    refuseNetwork();
    {
        ErrorCapture capture(reporter);
        // In the next branch the comma expression registers the reporter with the parser before
        // xmlSchemaParse, so schema errors carry their lines; both a failed context and a failed
        // parse end up there.
        if (xmlDoc == nullptr || schemaFile == nullptr) {
            reporter.say(0, "no document to validate");
        } else if ((parser = xmlSchemaNewParserCtxt(schemaFile)) == nullptr ||
                   (xmlSchemaSetParserStructuredErrors(parser, onStructuredError, &reporter),
                    (schema = xmlSchemaParse(parser)) == nullptr)) {
            const std::string why =
                std::string("schema ") + schemaFile + " could not be read or parsed: not validated";
            // Without a caller's report the default reporter would log the same text again, so it
            // is sent only to a caller's function; the level-1 record is always written.
            if (report != nullptr) reporter.say(0, why.c_str());
            XMLCMSG_LOG(1, 1, "%s", escapeLine(why.c_str()).c_str());
        } else if ((valid = xmlSchemaNewValidCtxt(schema)) == nullptr) {
            reporter.say(0, "out of memory for the validation");
        } else {
            xmlSchemaSetValidStructuredErrors(valid, onStructuredError, &reporter);
            const int result = xmlSchemaValidateDoc(valid, xmlDoc);
            // A negative result from libxml2 means validation could not run and maps to NOT_RUN.
            code = result < 0 ? XMLCMSG_VALIDATE_NOT_RUN : static_cast<UINT32>(result);
        }
    }
    XMLCMSG_LOG(5, 5, "   XML doc to Schema Validate Error Code = 0x%x (%d)", code,
                static_cast<int>(code));
    if (parser != nullptr) xmlSchemaFreeParserCtxt(parser);
    if (schema != nullptr) xmlSchemaFree(schema);
    if (valid != nullptr) xmlSchemaFreeValidCtxt(valid);
    return code;
}

// Sized for the database name plus the schema name. schemaPath's result is ignored: when no schema
// is found, path holds the bare name and the validation then reports NOT_RUN.
XMLXMSG_VALIDERRORCODE_t xmlcmsg_xmlValidate(XMLCMSG_DOCPTR_t xmlDoc) {
    CHAR path[CFG_NAME_LEN + sizeof XMLCMSG_SCHEMA_FILE];
    xmlcmsg_schemaPath(path, sizeof path);
    return xmlcmsg_xmlValidateWith(xmlDoc, path, nullptr, nullptr);
}

// A null buffer or a negative size returns NULL without calling libxml2; the options are 0 before
// safeOptions applies.
XMLCMSG_DOCPTR_t xmlcmsg_readPad(const char *buffer, int size, XMLCMSG_REPORT_FUNC_t report,
                                 void *arg) {
    if (buffer == nullptr || size < 0) return nullptr;
    Reporter reporter = reporterFor(report, arg);
    return readMemory(buffer, size, "", nullptr, 0, reporter);
}

// Frees libxml2's global state; libxml2 requires that no thread be using it any more.
void xmlcmsg_xmlCleanupParser(void) {
    xmlCleanupParser();
}

int xmlcmsg_xmlDocDump(FILE *f, XMLCMSG_DOCPTR_t cur) {
    return xmlDocDump(f, cur);
}

void xmlcmsg_xmlDocDumpFormatMemory(XMLCMSG_DOCPTR_t cur, XMLCMSG_CHAR_t **mem, int *size,
                                    int format) {
    xmlDocDumpFormatMemory(cur, mem, size, format);
}

XMLCMSG_NODEPTR_t xmlcmsg_xmlDocGetRootElement(XMLCMSG_DOCPTR_t doc) {
    return xmlDocGetRootElement(doc);
}

void xmlcmsg_xmlFree(void *mem) {
    xmlFree(mem);
}

void xmlcmsg_xmlFreeDoc(XMLCMSG_DOCPTR_t cur) {
    xmlFreeDoc(cur);
}

// Like readMemory, but reads from a file or URL; its findings always go to the log.
XMLCMSG_DOCPTR_t xmlcmsg_xmlReadFile(const char *URL, const char *encoding, int options) {
    Reporter reporter = reporterFor(nullptr, nullptr);
    refuseNetwork();
    ErrorCapture capture(reporter);
    return xmlReadFile(URL, encoding, safeOptions(options));
}

// Same as xmlcmsg_readPad, but with the caller's URL, encoding and options, and findings always
// logged.
XMLCMSG_DOCPTR_t xmlcmsg_xmlReadMemory(const char *buffer, int size, const char *URL,
                                       const char *encoding, int options) {
    Reporter reporter = reporterFor(nullptr, nullptr);
    return readMemory(buffer, size, URL, encoding, options, reporter);
}

void xmlcmsg_xmlMemoryDump(void) {
    xmlMemoryDump();
}

// The loader is installed here because the schema parser has no no-network option of its own.
XMLCMSG_SCHEMAPARSERCTXTPTR_t xmlcmsg_xmlSchemaNewParserCtxt(const char *URL) {
    refuseNetwork();
    return xmlSchemaNewParserCtxt(URL);
}

XMLCMSG_SCHEMAPTR_t xmlcmsg_xmlSchemaParse(XMLCMSG_SCHEMAPARSERCTXTPTR_t ctxt) {
    return xmlSchemaParse(ctxt);
}

XMLCMSG_SCHEMAVALIDCTXTPTR_t xmlcmsg_xmlSchemaNewValidCtxt(XMLCMSG_SCHEMAPTR_t schema) {
    return xmlSchemaNewValidCtxt(schema);
}

// libxml2 returns 0 for a valid document, a positive error code, or -1 for an internal error.
int xmlcmsg_xmlSchemaValidateDoc(XMLCMSG_SCHEMAVALIDCTXTPTR_t ctxt, XMLCMSG_DOCPTR_t doc) {
    return xmlSchemaValidateDoc(ctxt, doc);
}

void xmlcmsg_xmlSchemaFree(XMLCMSG_SCHEMAPTR_t schema) {
    xmlSchemaFree(schema);
}

void xmlcmsg_xmlSchemaFreeParserCtxt(XMLCMSG_SCHEMAPARSERCTXTPTR_t ctxt) {
    xmlSchemaFreeParserCtxt(ctxt);
}

void xmlcmsg_xmlSchemaFreeValidCtxt(XMLCMSG_SCHEMAVALIDCTXTPTR_t ctxt) {
    xmlSchemaFreeValidCtxt(ctxt);
}

}  // extern "C"
