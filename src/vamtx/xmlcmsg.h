/*
 * Filename: xmlcmsg.h
 *
 * Description: XML PAD documents through libxml2
 *
 * Thin wrappers of the libxml2 calls that the PSD display helpers use, an element search and the
 * validation of a PAD document against the schema "quillonpsd.xsd". Every document is read as
 * untrusted input: no network access, no DTD loading, no entity substitution and libxml2's
 * limits on size and depth, whatever options the caller passes. libxml2's findings (parse and
 * schema errors) go to the log (source "xmlcmsg", levels 5) with control characters escaped,
 * never raw to standard error, unless the caller collects them with a XMLCMSG_REPORT_FUNC_t.
 *
 *   XMLCMSG_DOCPTR_t doc = xmlcmsg_xmlReadMemory(buf, len, "", NULL, 0);
 *   XMLCMSG_CHAR_t *title = xmlcmsg_xmlFindElement(xmlcmsg_xmlDocGetRootElement(doc), "Title");
 *   ...
 *   xmlcmsg_xmlFree(title);
 *   if (xmlcmsg_xmlValidate(doc) != 0) ... (not valid, or the schema could not be read)
 *   xmlcmsg_xmlFreeDoc(doc);
 */
#ifndef XMLCMSG_H
#define XMLCMSG_H

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <stdio.h>

#include "systypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef xmlChar XMLCMSG_CHAR_t;
typedef xmlDocPtr XMLCMSG_DOCPTR_t;
typedef xmlNode XMLCMSG_NODE_t;
typedef xmlNodePtr XMLCMSG_NODEPTR_t;
typedef xmlSchemaParserCtxtPtr XMLCMSG_SCHEMAPARSERCTXTPTR_t;
typedef xmlSchemaPtr XMLCMSG_SCHEMAPTR_t;
typedef xmlSchemaValidCtxtPtr XMLCMSG_SCHEMAVALIDCTXTPTR_t;
/* Result of a validation: 0 valid; libxml2's error code of the first finding when not valid;
 * XMLCMSG_VALIDATE_NOT_RUN when it could not run (schema missing or broken, no document). */
typedef UINT32 XMLXMSG_VALIDERRORCODE_t;

/* The schema file, looked for in the working directory first and then in the folder of the
 * configuration database the process was started with. */
#define XMLCMSG_SCHEMA_FILE "quillonpsd.xsd"
#define XMLCMSG_VALIDATE_NOT_RUN 0xFFFFFFFFu
/* The most bytes of text xmlcmsg_xmlFindElement hands out for one element. */
#define XMLCMSG_MAX_CONTENT (1u << 20)

/* Options every read adds, and options it takes away, whatever the caller asks for. */
#define XMLCMSG_READ_OPTIONS_ADDED (XML_PARSE_NONET)
#define XMLCMSG_READ_OPTIONS_REFUSED                                                \
    (XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID | \
     XML_PARSE_XINCLUDE | XML_PARSE_HUGE)

/* One finding of libxml2: the line in the document or schema (0 when none), and its message
 * (one line, control characters escaped as \xNN). */
typedef void (*XMLCMSG_REPORT_FUNC_t)(void *arg, SINT32 line, const CHAR *message);

/* The text content of the first element named `string` (depth first: each node of the sibling
 * list from a_node in order, an element of that name at once, else its children before its next
 * sibling); release it with xmlcmsg_xmlFree. NULL when there is none. The content is that of
 * xmlNodeGetContent (entity references expanded), bounded: content that would pass
 * XMLCMSG_MAX_CONTENT bytes is refused (NULL, and a log record), so that a small document cannot
 * ask for gigabytes through repeated entity references. */
XMLCMSG_CHAR_t *xmlcmsg_xmlFindElement(XMLCMSG_NODEPTR_t a_node, const char *string);

/* Validates the document against XMLCMSG_SCHEMA_FILE; logs the code and libxml2's findings. */
XMLXMSG_VALIDERRORCODE_t xmlcmsg_xmlValidate(XMLCMSG_DOCPTR_t xmlDoc);

/* Validates the document against the schema file schemaFile (a path); each finding goes to
 * report (the log when report is NULL). Same result as xmlcmsg_xmlValidate. */
XMLXMSG_VALIDERRORCODE_t xmlcmsg_xmlValidateWith(XMLCMSG_DOCPTR_t xmlDoc, const CHAR *schemaFile,
                                                 XMLCMSG_REPORT_FUNC_t report, void *arg);

/* The schema file xmlcmsg_xmlValidate uses, written into path (pathLen bytes): 1, or 2 when it
 * is in neither place (path then holds the name in the working directory). */
UINT32 xmlcmsg_schemaPath(CHAR *path, UINT32 pathLen);

/* Reads a document from memory like xmlcmsg_xmlReadMemory, each finding going to report. */
XMLCMSG_DOCPTR_t xmlcmsg_readPad(const char *buffer, int size, XMLCMSG_REPORT_FUNC_t report,
                                 void *arg);

/* Thin wrappers: each calls the libxml2 function of the same name. The two reads add
 * XMLCMSG_READ_OPTIONS_ADDED and drop XMLCMSG_READ_OPTIONS_REFUSED from `options`. */
void xmlcmsg_xmlCleanupParser(void);
int xmlcmsg_xmlDocDump(FILE *f, XMLCMSG_DOCPTR_t cur);
void xmlcmsg_xmlDocDumpFormatMemory(XMLCMSG_DOCPTR_t cur, XMLCMSG_CHAR_t **mem, int *size,
                                    int format);
XMLCMSG_NODEPTR_t xmlcmsg_xmlDocGetRootElement(XMLCMSG_DOCPTR_t doc);
void xmlcmsg_xmlFree(void *mem);
void xmlcmsg_xmlFreeDoc(XMLCMSG_DOCPTR_t cur);
XMLCMSG_DOCPTR_t xmlcmsg_xmlReadFile(const char *URL, const char *encoding, int options);
XMLCMSG_DOCPTR_t xmlcmsg_xmlReadMemory(const char *buffer, int size, const char *URL,
                                       const char *encoding, int options);
void xmlcmsg_xmlMemoryDump(void);
XMLCMSG_SCHEMAPARSERCTXTPTR_t xmlcmsg_xmlSchemaNewParserCtxt(const char *URL);
XMLCMSG_SCHEMAPTR_t xmlcmsg_xmlSchemaParse(XMLCMSG_SCHEMAPARSERCTXTPTR_t ctxt);
XMLCMSG_SCHEMAVALIDCTXTPTR_t xmlcmsg_xmlSchemaNewValidCtxt(XMLCMSG_SCHEMAPTR_t schema);
int xmlcmsg_xmlSchemaValidateDoc(XMLCMSG_SCHEMAVALIDCTXTPTR_t ctxt, XMLCMSG_DOCPTR_t doc);
void xmlcmsg_xmlSchemaFree(XMLCMSG_SCHEMAPTR_t schema);
void xmlcmsg_xmlSchemaFreeParserCtxt(XMLCMSG_SCHEMAPARSERCTXTPTR_t ctxt);
void xmlcmsg_xmlSchemaFreeValidCtxt(XMLCMSG_SCHEMAVALIDCTXTPTR_t ctxt);

/* Build-information block of the module. */
extern const CHAR xmlcmsg_verInfo[];

#ifdef __cplusplus
}
#endif

#endif /* XMLCMSG_H */
