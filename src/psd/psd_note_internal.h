// The one place where the PSD library's lower layers (transport header, PSD header, transfer)
// write their notes: refusals such as a CRC mismatch or a message shorter than its header says.
// They go to standard output unless a tool, a fuzz target or a test hands the library a sink of
// its own; the texts are the same either way.
#ifndef PSD_NOTE_INTERNAL_H
#define PSD_NOTE_INTERNAL_H

// Receives one note, exactly as it would have been printed (no line feed added).
using psdi_noteSink_t = void (*)(const char *text, void *context);

// Sends every later note to `sink` with `context`; a null sink writes to standard output again.
// Safe from any thread; a note being written meanwhile still goes to the sink it started with.
void psdi_setNoteSink(psdi_noteSink_t sink, void *context) noexcept;

// A sink that drops every note.
void psdi_dropNote(const char *text, void *context) noexcept;

// Writes one note, formatted as printf does (at most 511 characters), to the current sink.
void psdi_note(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

#endif  // PSD_NOTE_INTERNAL_H
