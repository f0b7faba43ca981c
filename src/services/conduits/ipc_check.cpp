// The conduit records' check for `cfgtool check`: every "IPC/conduit<N>" record of a database file
// has the elements ipc_init reads for its type, each in the form it reads.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cfg.hpp"
#include "ipc.h"
#include "ipc.hpp"

namespace {

// The value forms a conduit element can be required to have; hasForm maps each onto the parser's
// value kinds.
enum class Form { text, number, list };

struct Need {
    const CHAR *element;
    Form form;
};

// Elements every conduit record needs whatever its type; they are checked before the type is read,
// so a record with a bad or missing type still gets these reported.
constexpr Need kCommon[] = {{"name", Form::text},
                            {"input", Form::text},
                            {"type", Form::text},
                            {"direction", Form::text},
                            {"output", Form::list}};
// Per-type lists chosen from the "type" text below: udp and tcp share kSocket, sp and usb share
// kSerial, and stdio adds nothing.
constexpr Need kSocket[] = {{"ipAddr", Form::text}, {"port", Form::text}, {"options", Form::text}};
constexpr Need kPipe[] = {{"pipeName", Form::text}};
constexpr Need kFile[] = {{"fileName", Form::text}};
constexpr Need kShared[] = {{"key", Form::number}, {"bufSize", Form::number}, {"bufNum", Form::number}};
constexpr Need kSerial[] = {{"port", Form::number},       {"speed", Form::number},
                            {"dataBits", Form::number},   {"parity", Form::text},
                            {"stopBit", Form::text},      {"rtsCtsFlag", Form::text},
                            {"xonFlag", Form::text}};

const CHAR *formName(Form f) {
    return f == Form::text ? "a quoted text" : f == Form::number ? "a number" : "a list of texts";
}

// Text needs a quoted value, number takes either the d or the x kind, and list takes the s kind;
// the final return false answers any Form value outside the three.
bool hasForm(const CFGi_VALUE_t &v, Form f) {
    switch (f) {
    case Form::text: return v.kind == CfgKind::quoted;
    case Form::number: return v.kind == CfgKind::d || v.kind == CfgKind::x;
    case Form::list: return v.kind == CfgKind::s;
    }
    return false;
}

class RecordCheck {
  public:
    // line_ is the line of the record's key; problems about a missing element use it because such
    // an element has no position of its own.
    RecordCheck(const CfgCheckedFile &file, std::string_view key, size_t keyPos,
                std::vector<CfgProblem> *problems)
        : file_(file), key_(key), line_(cfgi_lineOf(file.text, keyPos)), problems_(problems) {}

    // The element's value, checked for its form; false (with a problem) when it is missing or of
    // another form.
    bool read(const Need &need, CFGi_VALUE_t *value) {
        size_t pos = 0;
        // A missing element is reported at the record's line through add; a value that cannot be
        // read or has another form is reported at the value's own line through file_line.
        if (cfgi_findElement(file_.text, key_, need.element, &pos) != CfgFound::yes) {
            add(std::string("conduit record [") + std::string(key_) + "] has no element " +
                need.element + " (" + formName(need.form) + ")");
            return false;
        }
        if (!cfgi_readValue(file_.text, pos, value) || !hasForm(*value, need.form)) {
            file_line(pos, std::string("element ") + need.element + " of conduit record [" +
                               std::string(key_) + "] is not " + formName(need.form));
            return false;
        }
        return true;
    }

    template <size_t N>
    void all(const Need (&needs)[N]) {
        // Every need is checked even after one fails, so a single pass reports each bad element;
        // the values read are discarded.
        CFGi_VALUE_t value;
        for (const Need &n : needs) read(n, &value);
    }

    void add(std::string text) { problems_->push_back({file_.name, line_, std::move(text)}); }
    void file_line(size_t pos, std::string text) {
        problems_->push_back({file_.name, cfgi_lineOf(file_.text, pos), std::move(text)});
    }

  private:
    const CfgCheckedFile &file_;
    std::string_view key_;
    UINT32 line_;
    std::vector<CfgProblem> *problems_;
};

}  // namespace

void ipci_checkConduitRecords(const CfgCheckedFile &file, std::vector<CfgProblem> *problems) {
    const std::string_view text = file.text;
    CHAR key[32];
    // Keys run from 0 through IPC_MAX_CONDUITS; the closing bracket in framed keeps
    // "[IPC/conduit1]" from matching "[IPC/conduit10]".
    for (unsigned n = 0; n <= IPC_MAX_CONDUITS; ++n) {
        std::snprintf(key, sizeof key, "IPC/conduit%u", n);
        const std::string framed = "[" + std::string(key) + "]";
        const size_t at = text.find(framed);
        // Only the first occurrence of the framed key is looked at, and it counts only at the
        // start of the text or right after a newline: for "x[IPC/conduit3]" at is 1 and text[0] is
        // 'x', so the record is skipped.
        if (at == std::string_view::npos || (at > 0 && text[at - 1] != '\n')) continue;
        RecordCheck check(file, key, at, problems);
        check.all(kCommon);
        CFGi_VALUE_t type;
        size_t pos = 0;
        // A missing or unquoted type was already reported by all(kCommon), so the record's
        // type-specific checks are skipped.
        if (cfgi_findElement(text, key, "type", &pos) != CfgFound::yes ||
            !cfgi_readValue(text, pos, &type) || type.kind != CfgKind::quoted)
            continue;  // already reported
        const std::string_view t(type.pValBegin, static_cast<size_t>(type.pValEnd - type.pValBegin));
        // An unknown type is reported at the type element's position.
        if (t == "udp" || t == "tcp") check.all(kSocket);
        else if (t == "pipe") check.all(kPipe);
        else if (t == "file") check.all(kFile);
        else if (t == "sm") check.all(kShared);
        else if (t == "sp" || t == "usb") check.all(kSerial);
        else if (t != "stdio")
            check.file_line(pos, "conduit record [" + std::string(key) + "] has an unknown type \"" +
                                     std::string(t) + "\"");
    }
}
