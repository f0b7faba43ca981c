// xmlcmsg: the element search, validation against the shipped schema, where the schema is found,
// and documents from outside that ask for files, the network or entity expansion.
#include "xmlcmsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cfg.h"
#include "pad_test_util.h"
#include "xmlcmsg.hpp"

namespace {

using padtest::fs::path;

using Finding = XmlcmsgFinding;
using Doc = XmlcmsgDoc;
constexpr XMLCMSG_REPORT_FUNC_t collect = xmlcmsgi_collect;

Doc read(const std::string &text, std::vector<Finding> *findings = nullptr) {
    std::vector<Finding> ignored;
    return Doc(xmlcmsg_readPad(text.data(), static_cast<int>(text.size()), collect,
                               findings != nullptr ? findings : &ignored));
}

// The content of the first element named `name` from the root, or "<none>".
std::string find(xmlDoc *doc, const char *name) {
    XMLCMSG_CHAR_t *text = xmlcmsg_xmlFindElement(xmlcmsg_xmlDocGetRootElement(doc), name);
    if (text == nullptr) return "<none>";
    std::string out(reinterpret_cast<const char *>(text));
    xmlcmsg_xmlFree(text);
    return out;
}

path schema() {
    return padtest::sourceDir() / "config" / XMLCMSG_SCHEMA_FILE;
}
path example(const char *name) {
    return padtest::sourceDir() / "examples" / "pad" / name;
}

TEST(XmlcmsgFind, DepthFirstFromTheSiblingList) {
    const Doc doc = read(
        "<PSD><Song><Extra><Title>first</Title></Extra></Song><Title>second</Title>"
        "<Title>third</Title><Artist>a<!--note--><![CDATA[<b>]]>c</Artist></PSD>");
    ASSERT_TRUE(doc);
    EXPECT_EQ(find(doc.get(), "Title"), "first");
    // Texts and CDATA of the element, comments left out.
    EXPECT_EQ(find(doc.get(), "Artist"), "a<b>c");
    EXPECT_EQ(find(doc.get(), "Album"), "<none>");
    EXPECT_EQ(find(doc.get(), "PSD"), "firstsecondthirda<b>c");

    // From the second child on: its own siblings and their children, never the parent's.
    xmlNodePtr song = xmlcmsg_xmlDocGetRootElement(doc.get())->children;
    xmlNodePtr second = song->next;
    XMLCMSG_CHAR_t *text = xmlcmsg_xmlFindElement(second, "Title");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "second");
    xmlcmsg_xmlFree(text);
    EXPECT_EQ(xmlcmsg_xmlFindElement(song->children, "Artist"), nullptr);
    EXPECT_EQ(xmlcmsg_xmlFindElement(nullptr, "Title"), nullptr);
    EXPECT_EQ(xmlcmsg_xmlFindElement(second, nullptr), nullptr);
}

TEST(XmlcmsgValidate, ShippedExamplesAgainstTheShippedSchema) {
    for (const char *name : {"valid.xml", "invalid.xml"}) {
        SCOPED_TRACE(name);
        const std::string text = padtest::readFile(example(name));
        const Doc doc = read(text);
        ASSERT_TRUE(doc);
        std::vector<Finding> findings;
        const UINT32 code =
            xmlcmsg_xmlValidateWith(doc.get(), schema().c_str(), collect, &findings);
        if (std::strcmp(name, "valid.xml") == 0) {
            EXPECT_EQ(code, 0u);
            EXPECT_TRUE(findings.empty());
        } else {
            EXPECT_NE(code, 0u);
            EXPECT_NE(code, XMLCMSG_VALIDATE_NOT_RUN);
            // Title out of order, a date that is none, a received-as code past 8, an unknown
            // element: each with its line.
            std::set<int> lines;
            for (const Finding &f : findings) lines.insert(f.line);
            EXPECT_EQ(lines, (std::set<int>{5, 9, 10, 12}));
        }
    }
}

TEST(XmlcmsgValidate, MissingOrBrokenSchemaIsAClearErrorNotACrash) {
    padtest::TempDir dir;
    padtest::writeFile(dir.path() / "garbage.xsd", "this is no schema <<<");
    padtest::writeFile(dir.path() / "notxsd.xsd", "<PSD><Title>x</Title></PSD>");
    const Doc doc = read(padtest::readFile(example("valid.xml")));
    ASSERT_TRUE(doc);
    for (const path &xsd :
         {dir.path() / "missing.xsd", dir.path() / "garbage.xsd", dir.path() / "notxsd.xsd"}) {
        SCOPED_TRACE(xsd);
        std::vector<Finding> findings;
        EXPECT_EQ(xmlcmsg_xmlValidateWith(doc.get(), xsd.c_str(), collect, &findings),
                  XMLCMSG_VALIDATE_NOT_RUN);
        ASSERT_FALSE(findings.empty());
        EXPECT_NE(findings.back().message.find("could not be read or parsed"), std::string::npos)
            << findings.back().message;
    }
    std::vector<Finding> findings;
    EXPECT_EQ(xmlcmsg_xmlValidateWith(nullptr, schema().c_str(), collect, &findings),
              XMLCMSG_VALIDATE_NOT_RUN);
    // The daemon's form logs it (display level 1) instead of printing libxml2's text raw.
    padtest::InDir in(dir.path());
    padtest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(xmlcmsg_xmlValidate(doc.get()), XMLCMSG_VALIDATE_NOT_RUN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto lines = log.messages();
    EXPECT_TRUE(padtest::contains(
        lines, "schema quillonpsd.xsd could not be read or parsed: not validated"));
    EXPECT_TRUE(
        padtest::contains(lines, "   XML doc to Schema Validate Error Code = 0xffffffff (-1)"));
}

// The schema is found in the working directory first, then beside the configuration database
// the process was started with: vamtx started from the repository root with
// "-config config/olmo.cfg" finds config/quillonpsd.xsd.
TEST(XmlcmsgValidate, SchemaInTheWorkingDirectoryThenBesideTheDatabase) {
    padtest::TempDir root;
    padtest::fs::create_directory(root.path() / "config");
    padtest::writeFile(root.path() / "config" / "olmo.cfg", "[VAMTX]\nname=\"vamtx\"\n\n");
    padtest::fs::copy_file(schema(), root.path() / "config" / XMLCMSG_SCHEMA_FILE);
    padtest::InDir in(root.path());
    CHAR found[512];
    EXPECT_EQ(xmlcmsg_schemaPath(found, sizeof found), 2u);  // no database yet
    EXPECT_STREQ(found, XMLCMSG_SCHEMA_FILE);

    ASSERT_EQ(cfg_init("config/olmo.cfg"), 1u);
    EXPECT_EQ(xmlcmsg_schemaPath(found, sizeof found), 1u);
    EXPECT_STREQ(found, "config/" XMLCMSG_SCHEMA_FILE);
    const Doc valid = read(padtest::readFile(example("valid.xml")));
    const Doc invalid = read(padtest::readFile(example("invalid.xml")));
    EXPECT_EQ(xmlcmsg_xmlValidate(valid.get()), 0u);
    const UINT32 code = xmlcmsg_xmlValidate(invalid.get());
    EXPECT_NE(code, 0u);
    EXPECT_NE(code, XMLCMSG_VALIDATE_NOT_RUN);

    // A schema in the working directory wins: this one takes any PSD element.
    padtest::writeFile(XMLCMSG_SCHEMA_FILE,
                       "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                       "<xs:element name=\"PSD\"/></xs:schema>");
    EXPECT_EQ(xmlcmsg_schemaPath(found, sizeof found), 1u);
    EXPECT_STREQ(found, XMLCMSG_SCHEMA_FILE);
    EXPECT_EQ(xmlcmsg_xmlValidate(invalid.get()), 0u);
}

// ---- Documents from outside -------------------------------------------------------------

// Every resource libxml2 asks its entity loader for while the counter is installed.
std::vector<std::string> gLoads;
xmlExternalEntityLoader gPreviousLoader = nullptr;

xmlParserInputPtr countingLoader(const char *url, const char *id, xmlParserCtxtPtr ctxt) {
    gLoads.push_back(url != nullptr ? url : "(null)");
    return gPreviousLoader(url, id, ctxt);
}

class XmlcmsgUntrusted : public ::testing::Test {
  protected:
    void SetUp() override {
        read("<PSD/>");  // xmlcmsg's own loader goes in first
        gPreviousLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(countingLoader);
        gLoads.clear();
        padtest::writeFile(dir_.path() / "secret.txt", "TOP-SECRET-MARKER");
        padtest::writeFile(dir_.path() / "evil.dtd",
                           "<!ENTITY leak SYSTEM \"" + url("secret.txt") + "\">");
    }
    void TearDown() override { xmlSetExternalEntityLoader(gPreviousLoader); }

    std::string url(const char *name) const { return "file://" + (dir_.path() / name).string(); }

    padtest::TempDir dir_;
};

TEST_F(XmlcmsgUntrusted, ExternalEntitiesAndDtdsAreNeverLoaded) {
    const std::string docs[] = {
        "<!DOCTYPE PSD [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<PSD><Title>&xxe;</Title></PSD>",
        "<!DOCTYPE PSD [<!ENTITY xxe SYSTEM \"" + url("secret.txt") +
            "\">]><PSD><Title>a&xxe;b</Title></PSD>",
        "<!DOCTYPE PSD SYSTEM \"" + url("evil.dtd") + "\"><PSD><Title>&leak;</Title></PSD>",
        "<!DOCTYPE PSD [<!ENTITY % dtd SYSTEM \"" + url("evil.dtd") +
            "\"> %dtd;]><PSD><Title>&leak;</Title></PSD>",
        "<!DOCTYPE PSD [<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]>"
        "<PSD><Title>&net;</Title></PSD>",
        "<PSD xmlns:xi=\"http://www.w3.org/2001/XInclude\"><Title><xi:include href=\"" +
            url("secret.txt") + "\" parse=\"text\"/></Title></PSD>",
    };
    // Whatever the caller asks for: entity substitution, DTD loading and validation, XInclude.
    const int asked[] = {0, XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID |
                                XML_PARSE_XINCLUDE | XML_PARSE_HUGE};
    for (const std::string &text : docs) {
        for (const int options : asked) {
            SCOPED_TRACE(text + " options " + std::to_string(options));
            padtest::LogCapture log;  // libxml2's findings go to the log, not raw to stderr
            Doc doc(xmlcmsg_xmlReadMemory(text.data(), static_cast<int>(text.size()), "", nullptr,
                                          options));
            if (doc) {
                const std::string title = find(doc.get(), "Title");
                EXPECT_EQ(title.find("root:"), std::string::npos);
                EXPECT_EQ(title.find("TOP-SECRET"), std::string::npos);
            }
            EXPECT_TRUE(gLoads.empty()) << gLoads.front();
            gLoads.clear();
        }
    }
}

TEST_F(XmlcmsgUntrusted, EntityExpansionBombsAreRefused) {
    // Ten levels of ten references each: 10^9 copies once expanded. libxml2 refuses it while it
    // parses.
    std::string laughs = "<!DOCTYPE PSD [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><PSD><Title>&l9;</Title></PSD>";
    {
        padtest::LogCapture log;
        EXPECT_FALSE(read(laughs));
        EXPECT_FALSE(Doc(xmlcmsg_xmlReadMemory(laughs.data(), static_cast<int>(laughs.size()), "",
                                               nullptr, XML_PARSE_NOENT)));
    }

    // One entity of 50,000 characters referenced 20,000 times: a 110 KB document that parses
    // (references stay references) but whose content would be a gigabyte. The search refuses
    // the content past its bound.
    std::string wide = "<!DOCTYPE PSD [<!ENTITY a \"" + std::string(50000, 'x') + "\">]><PSD>";
    wide += "<Artist>&a;</Artist><Title>";
    for (int i = 0; i < 20000; ++i) wide += "&a;";
    wide += "</Title><Album>ok</Album></PSD>";
    const Doc doc = read(wide);
    ASSERT_TRUE(doc);
    padtest::LogCapture log;
    EXPECT_EQ(find(doc.get(), "Title"), "<none>");
    EXPECT_EQ(find(doc.get(), "Artist"), std::string(50000, 'x'));  // within the bound
    EXPECT_EQ(find(doc.get(), "Album"), "ok");
    EXPECT_TRUE(padtest::contains(log.messages(),
                                  "   content of element Title passes 1048576 bytes: not taken"));
}

TEST(XmlcmsgRead, FindingsAreEscapedOneLineEach) {
    std::vector<Finding> findings;
    const std::string text = "<PSD><Title>\x1b[2J</Title>\n<Artist>a</Album></PSD>";
    EXPECT_FALSE(read(text, &findings));
    ASSERT_FALSE(findings.empty());
    for (const Finding &f : findings) {
        SCOPED_TRACE(f.message);
        EXPECT_EQ(f.message.find('\x1b'), std::string::npos);
        EXPECT_EQ(f.message.find('\n'), std::string::npos);
    }
    EXPECT_EQ(findings.front().line, 1);
    EXPECT_NE(findings.front().message.find("27"), std::string::npos);  // the ESC, by number
}

}  // namespace
