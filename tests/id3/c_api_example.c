/* A C program that uses only id3tag.h: builds a tag with a title and a comment, reads both back
 * and frees everything. Exits 0 when every value reads back as it was set. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "id3tag.h"

/* Each failed check adds one; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* A failed check is printed and counted but does not stop main, so one run reports every mismatch. */
static void check(int ok, char const *what) {
    if (!ok) {
        fprintf(stderr, "c_api_example: %s\n", what);
        ++failures;
    }
}

/* Compares a UCS-4 text with a UTF-8 one through the codec's own converter. */
static int sameText(id3_ucs4_t const *ucs4, char const *utf8) {
    /* A failed conversion gives NULL, which counts as a mismatch; free(NULL) does nothing. */
    id3_utf8_t *converted = id3_ucs4_utf8duplicate(ucs4);
    int same = converted != NULL && strcmp((char const *)converted, utf8) == 0;
    free(converted);
    return same;
}

static struct id3_frame *newTitle(void) {
    /* 0x20AC is the euro sign, whose UTF-8 bytes E2 82 AC end the text expected when the title is
       read back in main. */
    static id3_ucs4_t const title[] = {'H', 'e', 'l', 'l', 'o', ' ', 0x20AC, 0};
    id3_ucs4_t const *texts[1];
    struct id3_frame *frame = id3_frame_new("TIT2");
    if (frame == NULL) return NULL;
    texts[0] = title;
    if (id3_field_settextencoding(&frame->fields[0], ID3_FIELD_TEXTENCODING_UTF_8) != 0 ||
        id3_field_setstrings(&frame->fields[1], 1, texts) != 0) {
        /* On any failed setter the half-built frame is deleted here, so a caller only has to test
           for NULL. */
        id3_frame_delete(frame);
        return NULL;
    }
    return frame;
}

static struct id3_frame *newComment(void) {
    static id3_ucs4_t const description[] = {'n', 'o', 't', 'e', 0};
    /* The line feed survives because the text goes in as a full string and is read back with
       id3_field_getfullstring. */
    static id3_ucs4_t const text[] = {'L', 'i', 'n', 'e', ' ', '1', '\n', 'L', 'i', 'n', 'e', 0};
    struct id3_frame *frame = id3_frame_new("COMM");
    if (frame == NULL) return NULL;
    if (id3_field_setlanguage(&frame->fields[1], "eng") != 0 ||
        id3_field_setstring(&frame->fields[2], description) != 0 ||
        id3_field_setfullstring(&frame->fields[3], text) != 0) {
        id3_frame_delete(frame);
        return NULL;
    }
    return frame;
}

static int attach(struct id3_tag *tag, struct id3_frame *frame) {
    /* A NULL from newTitle or newComment arrives here and is reported as a failed attach. */
    if (frame == NULL) return -1;
    if (id3_tag_attachframe(tag, frame) != 0) {
        id3_frame_delete(frame); /* an unattached frame is still ours */
        return -1;
    }
    return 0;
}

int main(void) {
    struct id3_tag *tag = id3_tag_new();
    struct id3_frame const *title;
    struct id3_frame const *comment;

    /* Without a tag no check can run, so the program exits 1 at once. */
    if (tag == NULL) return 1;
    check(attach(tag, newTitle()) == 0, "cannot attach TIT2");
    check(attach(tag, newComment()) == 0, "cannot attach COMM");
    check(tag->nframes == 2, "the tag does not hold two frames");

    title = id3_tag_findframe(tag, "TIT2", 0);
    check(title != NULL, "TIT2 not found");
    /* The guard keeps a missing frame from being dereferenced; its absence has already been
       counted. */
    if (title != NULL) {
        check(title->fields[0].number.value == ID3_FIELD_TEXTENCODING_UTF_8, "TIT2 encoding");
        check(id3_field_getnstrings(&title->fields[1]) == 1, "TIT2 holds one text");
        check(sameText(id3_field_getstrings(&title->fields[1], 0), "Hello \xE2\x82\xAC"),
              "TIT2 text");
    }

    comment = id3_tag_findframe(tag, "COMM", 0);
    check(comment != NULL, "COMM not found");
    if (comment != NULL) {
        /* The language is an immediate field, compared as a C string with "eng". */
        check(strcmp(comment->fields[1].immediate.value, "eng") == 0, "COMM language");
        check(sameText(id3_field_getstring(&comment->fields[2]), "note"), "COMM description");
        check(sameText(id3_field_getfullstring(&comment->fields[3]), "Line 1\nLine"), "COMM text");
    }

    /* Index 0 asks for the first TPE1; none was attached, so the lookup must give NULL. */
    check(id3_tag_findframe(tag, "TPE1", 0) == NULL, "a TPE1 that was never attached");
    id3_tag_delete(tag); /* deletes both frames with the tag */

    if (failures == 0) printf("c_api_example: TIT2 and COMM read back\n");
    return failures == 0 ? 0 : 1;
}
