// XML PAD documents from outside: the reader, the search of every PAD field, the relay's display,
// validation against the shipped schema, and the document as libxml2 writes it read back with
// the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vamtdi_show.h"
#include "xmlcmsg.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;  // a PSD payload is far smaller

void ignore(void *, SINT32, const CHAR *) {}

// The content of every PAD field, each ended by a NUL (a missing one as "\x01").
std::string fields(XMLCMSG_DOCPTR_t doc) {
    std::string out;
    XMLCMSG_NODEPTR_t root = xmlcmsg_xmlDocGetRootElement(doc);
    for (const VAMTDI_PAD_FIELD_t &field : vamtdi_padFields) {
        XMLCMSG_CHAR_t *text = xmlcmsg_xmlFindElement(root, field.element);
        if (text == nullptr) {
            out += "\x01";
        } else {
            const size_t n = std::strlen(reinterpret_cast<const char *>(text));
            if (n > XMLCMSG_MAX_CONTENT) std::abort();
            out.append(reinterpret_cast<const char *>(text), n);
            xmlcmsg_xmlFree(text);
        }
        out += '\0';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    XMLCMSG_DOCPTR_t doc = xmlcmsg_readPad(text, static_cast<int>(size), ignore, nullptr);
    if (doc == nullptr) return 0;
    const std::string seen = fields(doc);

    xmlChar *written = nullptr;
    int writtenSize = 0;
    xmlDocDumpMemoryEnc(doc, &written, &writtenSize, "UTF-8");  // as padtool writes
    if (written == nullptr) std::abort();
    XMLCMSG_DOCPTR_t again =
        xmlcmsg_readPad(reinterpret_cast<const char *>(written), writtenSize, ignore, nullptr);
    if (again == nullptr) std::abort();  // what libxml2 writes of a document reads again
    if (fields(again) != seen) std::abort();
    xmlcmsg_xmlFreeDoc(again);
    xmlcmsg_xmlFree(written);

    XMLCMSG_NODEPTR_t root = xmlcmsg_xmlDocGetRootElement(doc);
    if (root != nullptr && xmlStrEqual(root->name, BAD_CAST "PSD")) {
        xmlcmsg_xmlValidateWith(doc, PSDLINK_SCHEMA, ignore, nullptr);
    }
    xmlcmsg_xmlFreeDoc(doc);
    // The relay's display of the same bytes (logging is off: nothing is printed).
    vamtdii_showXmlId3(0, "fuzz", "", text, static_cast<UINT32>(size));
    return 0;
}
