// ID3 codec against TagLib, the same work on the same bytes in one run: a typical 600-byte
// PSD tag parsed, its seven frames looked up and their values read whole, and the tag rendered
// again as ID3v2.3 without padding (TagLib's own render always pads and writes ID3v2.4, so its
// side renders the header and frames itself); and a 64 KiB tag with an attached picture parsed
// and its picture found. Each benchmark runs several times; the ratios printed at the end are
// of the medians.
#include <attachedpictureframe.h>
#include <benchmark/benchmark.h>
#include <id3v2frame.h>
#include <id3v2header.h>
#include <id3v2tag.h>
#include <tbytevectorstream.h>
#include <tfile.h>
#include <uniquefileidentifierframe.h>
#include <unknownframe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "id3tag.h"
#include "median_ratios.h"

namespace {

using Bytes = std::vector<id3_byte_t>;

constexpr const char *kPsdFrames[] = {"TIT2", "TPE1", "TALB", "TCON", "COMM", "COMR", "UFID"};

std::vector<id3_ucs4_t> ucs4(const std::string &s) {
    std::vector<id3_ucs4_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

void addText(id3_tag *tag, const char *id, const std::string &value) {
    id3_frame *frame = id3_frame_new(id);
    const auto text = ucs4(value);
    id3_ucs4_t const *texts[] = {text.data()};
    id3_field_setstrings(&frame->fields[1], 1, texts);
    id3_tag_attachframe(tag, frame);
}

Bytes renderTag(id3_tag *tag) {
    Bytes out(id3_tag_render(tag, nullptr));
    id3_tag_render(tag, out.data());
    id3_tag_delete(tag);
    return out;
}

// The kind of tag a PSD source sends: ISO-8859-1 texts, a comment, an offer, an identifier.
Bytes psdTag() {
    id3_tag *tag = id3_tag_new();
    addText(tag, "TIT2", "Symphony No. 9 in D minor, Op. 125 - IV. Presto - Allegro assai");
    addText(tag, "TPE1", "Berliner Philharmoniker, Herbert von Karajan (conductor)");
    addText(tag, "TALB", "Beethoven: The Nine Symphonies (Remastered Edition, Disc 5)");
    addText(tag, "TCON", "Classical");
    id3_frame *comm = id3_frame_new("COMM");
    id3_field_setlanguage(&comm->fields[1], "eng");
    id3_field_setstring(&comm->fields[2], ucs4("Now playing").data());
    id3_field_setfullstring(&comm->fields[3],
                            ucs4("Recorded live at the Philharmonie Berlin. Sent as "
                                 "program service data by the studio.")
                                .data());
    id3_tag_attachframe(tag, comm);
    id3_frame *comr = id3_frame_new("COMR");
    id3_field_setlatin1(&comr->fields[1], reinterpret_cast<id3_latin1_t const *>("USD12.99"));
    std::memcpy(comr->fields[2].immediate.value, "20301231", 8);
    id3_field_setlatin1(&comr->fields[3],
                        reinterpret_cast<id3_latin1_t const *>("http://shop.example.com/b9"));
    comr->fields[4].number.value = 1;
    id3_field_setstring(&comr->fields[5], ucs4("Example Classics Store").data());
    id3_field_setstring(&comr->fields[6], ucs4("The complete symphonies on five discs").data());
    id3_field_setlatin1(&comr->fields[7], reinterpret_cast<id3_latin1_t const *>("image/png"));
    const Bytes logo(32, 0x5A);
    id3_field_setbinarydata(&comr->fields[8], logo.data(), logo.size());
    id3_tag_attachframe(tag, comr);
    id3_frame *ufid = id3_frame_new("UFID");
    id3_field_setlatin1(&ufid->fields[0],
                        reinterpret_cast<id3_latin1_t const *>("http://www.example-station.com"));
    const std::string id = "PSD-2026-12-16-000123456789-BEETHOVEN-9-IV";
    id3_field_setbinarydata(&ufid->fields[1], reinterpret_cast<id3_byte_t const *>(id.data()),
                            id.size());
    id3_tag_attachframe(tag, ufid);
    return renderTag(tag);
}

Bytes pictureTag() {
    id3_tag *tag = id3_tag_new();
    addText(tag, "TIT2", "Cover");
    id3_frame *apic = id3_frame_new("APIC");
    id3_field_setlatin1(&apic->fields[1], reinterpret_cast<id3_latin1_t const *>("image/jpeg"));
    apic->fields[2].number.value = 3;
    id3_field_setstring(&apic->fields[3], ucs4("front cover").data());
    Bytes image(65536 - 64);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<id3_byte_t>(i * 131);
    id3_field_setbinarydata(&apic->fields[4], image.data(), image.size());
    id3_tag_attachframe(tag, apic);
    return renderTag(tag);
}

const Bytes &psdBytes() {
    static const Bytes bytes = psdTag();
    return bytes;
}
const Bytes &pictureBytes() {
    static const Bytes bytes = pictureTag();
    return bytes;
}

// ---- our codec -----------------------------------------------------------------------

// What both sides read of the PSD tag: the whole value of every text frame and of the
// comment, the identifier of the UFID frame, and (counted apart, as TagLib does not decode the
// offer frame and hands out its raw body) the commercial frame.
struct Seen {
    size_t values = 0;      // characters of the texts and comment, bytes of the identifier
    size_t commercial = 0;  // ours: the seller's name; TagLib: the frame's raw body
};

// Reads what a PSD receiver reads from each frame.
Seen readPsdFrames(const id3_tag *tag) {
    Seen seen;
    id3_length_t length = 0;
    for (const char *id : kPsdFrames) {
        const id3_frame *frame = id3_tag_findframe(tag, id, 0);
        if (!frame) std::abort();
        const std::string_view name(id, 4);
        if (name[0] == 'T') {
            seen.values += id3_ucs4_length(id3_field_getstrings(&frame->fields[1], 0));
        } else if (name == "COMM") {
            seen.values += id3_ucs4_length(id3_field_getfullstring(&frame->fields[3]));
        } else if (name == "COMR") {
            seen.commercial += id3_ucs4_length(id3_field_getstring(&frame->fields[5]));
        } else if (name == "UFID") {
            id3_field_getbinarydata(&frame->fields[1], &length);
            seen.values += length;
        }
    }
    return seen;
}

size_t renderedByUs(const Bytes &in) {
    id3_tag *tag = id3_tag_parse(in.data(), in.size());
    const size_t size = id3_tag_render(tag, nullptr);
    id3_tag_delete(tag);
    return size;
}

void BM_Psd600_Id3Codec(benchmark::State &state) {
    const Bytes &in = psdBytes();
    Bytes out(in.size() * 2);
    for (auto _ : state) {
        id3_tag *tag = id3_tag_parse(in.data(), in.size());
        const Seen seen = readPsdFrames(tag);
        benchmark::DoNotOptimize(seen.values);
        benchmark::DoNotOptimize(seen.commercial);
        const id3_length_t size = id3_tag_render(tag, nullptr);
        if (size > out.size()) out.resize(size);
        benchmark::DoNotOptimize(id3_tag_render(tag, out.data()));
        id3_tag_delete(tag);
    }
    state.counters["tag_bytes"] = static_cast<double>(in.size());
    state.counters["rendered_bytes"] = static_cast<double>(renderedByUs(in));
}

void BM_Apic64k_Id3Codec(benchmark::State &state) {
    const Bytes &in = pictureBytes();
    for (auto _ : state) {
        id3_tag *tag = id3_tag_parse(in.data(), in.size());
        id3_length_t length = 0;
        benchmark::DoNotOptimize(
            id3_field_getbinarydata(&id3_tag_findframe(tag, "APIC", 0)->fields[4], &length));
        if (length != 65536 - 64) std::abort();
        id3_tag_delete(tag);
    }
    state.counters["tag_bytes"] = static_cast<double>(in.size());
}

// ---- TagLib --------------------------------------------------------------------------

// TagLib reads an ID3v2 tag through a File; this one only serves bytes from memory.
class MemoryFile : public TagLib::File {
  public:
    explicit MemoryFile(TagLib::IOStream *stream) : TagLib::File(stream) {}
    TagLib::Tag *tag() const override { return nullptr; }
    TagLib::AudioProperties *audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

TagLib::ByteVector byteVector(const Bytes &b) {
    return TagLib::ByteVector(reinterpret_cast<const char *>(b.data()),
                              static_cast<unsigned>(b.size()));
}

Seen readPsdFrames(const TagLib::ID3v2::Tag &tag) {
    Seen seen;
    const auto &map = tag.frameListMap();
    for (const char *id : kPsdFrames) {
        const auto it = map.find(id);
        if (it == map.end() || it->second.isEmpty()) std::abort();
        TagLib::ID3v2::Frame *frame = it->second.front();
        const std::string_view name(id, 4);
        if (name == "UFID") {
            seen.values +=
                static_cast<TagLib::ID3v2::UniqueFileIdentifierFrame *>(frame)->identifier().size();
        } else if (name == "COMR") {
            seen.commercial += static_cast<TagLib::ID3v2::UnknownFrame *>(frame)->data().size();
        } else {
            seen.values += frame->toString().size();  // the text, or the comment's text
        }
    }
    return seen;
}

// The tag as ID3v2.3 without padding, as our codec writes it. Frames read from a 2.3.0 tag
// keep that version and render as ID3v2.3 frames.
TagLib::ByteVector renderV3(const TagLib::ID3v2::Tag &tag) {
    TagLib::ByteVector frames;
    for (const TagLib::ID3v2::Frame *frame : tag.frameList()) frames.append(frame->render());
    TagLib::ID3v2::Header header;
    header.setMajorVersion(3);
    header.setTagSize(frames.size());
    TagLib::ByteVector out = header.render();
    out.append(frames);
    return out;
}

size_t renderedByTagLib(const TagLib::ByteVector &in) {
    TagLib::ByteVectorStream stream(in);
    MemoryFile file(&stream);
    TagLib::ID3v2::Tag tag(&file, 0);
    return renderV3(tag).size();
}

void BM_Psd600_TagLib(benchmark::State &state) {
    const TagLib::ByteVector in = byteVector(psdBytes());
    for (auto _ : state) {
        TagLib::ByteVectorStream stream(in);
        MemoryFile file(&stream);
        TagLib::ID3v2::Tag tag(&file, 0);
        const Seen seen = readPsdFrames(tag);
        benchmark::DoNotOptimize(seen.values);
        benchmark::DoNotOptimize(seen.commercial);
        benchmark::DoNotOptimize(renderV3(tag).size());
    }
    state.counters["tag_bytes"] = static_cast<double>(in.size());
    state.counters["rendered_bytes"] = static_cast<double>(renderedByTagLib(in));
}

void BM_Apic64k_TagLib(benchmark::State &state) {
    const TagLib::ByteVector in = byteVector(pictureBytes());
    for (auto _ : state) {
        TagLib::ByteVectorStream stream(in);
        MemoryFile file(&stream);
        TagLib::ID3v2::Tag tag(&file, 0);
        const auto &list = tag.frameListMap()["APIC"];
        if (list.isEmpty()) std::abort();
        auto *apic = static_cast<TagLib::ID3v2::AttachedPictureFrame *>(list.front());
        if (apic->picture().size() != 65536 - 64) std::abort();
        benchmark::DoNotOptimize(apic->picture().data());
    }
}

constexpr int kRepetitions = 9;
BENCHMARK(BM_Psd600_Id3Codec)->Repetitions(kRepetitions);
BENCHMARK(BM_Psd600_TagLib)->Repetitions(kRepetitions);
BENCHMARK(BM_Apic64k_Id3Codec)->Repetitions(kRepetitions);
BENCHMARK(BM_Apic64k_TagLib)->Repetitions(kRepetitions);

// Both sides must have read the same values before their times are compared.
void checkSameWork() {
    id3_tag *ours = id3_tag_parse(psdBytes().data(), psdBytes().size());
    const Seen a = readPsdFrames(ours);
    id3_tag_delete(ours);
    const TagLib::ByteVector in = byteVector(psdBytes());
    TagLib::ByteVectorStream stream(in);
    MemoryFile file(&stream);
    const TagLib::ID3v2::Tag theirs(&file, 0);
    const Seen b = readPsdFrames(theirs);
    if (a.values != b.values) {
        std::fprintf(stderr, "id3_bench: the codecs read different values (%zu, %zu)\n", a.values,
                     b.values);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    checkSameWork();
    std::printf("%zu-byte PSD tag; %zu-byte picture tag\n", psdBytes().size(),
                pictureBytes().size());
    return bench::runWithRatios(
        argc, argv,
        {{"PSD tag parse + read + render", "BM_Psd600_Id3Codec", "BM_Psd600_TagLib", "TagLib"},
         {"64 KiB APIC tag parse", "BM_Apic64k_Id3Codec", "BM_Apic64k_TagLib", "TagLib"}});
}
