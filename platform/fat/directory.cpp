/*
 * Turns the raw bytes of a FAT directory into a list of entries plus the volume label, and offers
 * the small helpers that work on single short entries and names. The parser walks the 32-byte
 * slots in disk order, because a long name is spread over slots that come before the short entry
 * they belong to. Those pieces collect in a buffer local to the call until a short entry arrives,
 * whose checksum decides whether the text is its own. Short names go from code page 437 to UTF-8
 * along the way, and a long name that could alter a path is dropped in favour of the short one.
 */
#include "platform/fat/directory.h"

#include <algorithm>
#include <array>

#include "platform/fat/boot_sector.h"
#include "platform/records.h"

namespace tw::platform::fat {
namespace {

// Code page 437 above 0x7F, the OEM code page short names are stored in.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Characters no FAT name may hold. A name with one would change what a path built from it
// means ("..\\x"), so a long name with one is dropped and a short name has it replaced.
bool forbiddenInName(char32_t c) {
    return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
           c == '>' || c == '|';
}

// Three bytes are the longest form here, enough for code points up to 0xFFFF, which covers the
// char16_t table. For example, OEM byte 0x82 maps to 0x00E9 and is written as C3 A9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string oemToUtf8(const std::uint8_t* p, std::size_t n, bool lower) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        if (c >= 0x80) {
            appendUtf8(out, kCp437High[c - 0x80]);
            continue;
        }
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        if (c == '.' || forbiddenInName(c)) c = '_';  // a damaged entry; '.' would split the name
        out += static_cast<char>(c);
    }
    return out;
}

// Cuts padding at the end only, so spaces inside a name survive; a field of nothing but spaces
// gives 0.
std::size_t trimmedLength(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == ' ') --n;
    return n;
}

// The 8.3 name of a short entry; flags (byte 12) 0x08 and 0x10 ask for a lower-case base and
// extension.
std::string shortNameOf(const std::uint8_t* e, bool applyCase) {
    std::uint8_t name[11];
    for (int i = 0; i < 11; ++i) name[i] = e[i];
    // 0xE5 in the first byte marks a deleted slot, so such a name is stored with 0x05 instead.
    // Left as it is, 0x05 would count as a control character and come out as '_'.
    if (name[0] == 0x05) name[0] = 0xE5;  // a name that really starts with 0xE5
    const bool lowerBase = applyCase && (e[12] & 0x08);
    const bool lowerExt = applyCase && (e[12] & 0x10);
    std::string s = oemToUtf8(name, trimmedLength(name, 8), lowerBase);
    const std::size_t extLen = trimmedLength(name + 8, 3);
    if (extLen > 0) s += "." + oemToUtf8(name + 8, extLen, lowerExt);
    return s;
}

bool validLongName(const std::string& utf8) {
    if (utf8.empty() || utf8 == "." || utf8 == "..") return false;
    for (unsigned char c : utf8)
        if (c < 0x80 && forbiddenInName(c)) return false;
    return true;
}

}  // namespace

// Rotates the 8-bit sum right by one, then adds the next byte, wrapping at 256. After 'A' the sum
// is 0x41; adding 'B' gives 0x80 + 0x20 + 0x42 = 0xE2.
std::uint8_t shortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<std::uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + name11[i]);
    return sum;
}

// Cluster 0x00012345 is stored as 0x2345 at offset 26 and 0x0001 at offset 20. Without fat32 the
// high half is dropped and bytes 20 and 21 keep their contents.
void setEntryFirstCluster(std::uint8_t* entry, std::uint32_t cluster, bool fat32) {
    putLe16(entry + 26, static_cast<std::uint16_t>(cluster & 0xFFFF));
    if (fat32) putLe16(entry + 20, static_cast<std::uint16_t>(cluster >> 16));
}

// Bytes of multi-byte UTF-8 characters lie outside 'a' to 'z' and pass unchanged, so accented
// letters still differ by case.
std::string foldName(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

ParsedDirectory parseDirectory(const std::uint8_t* data, std::size_t bytes, bool fat32) {
    ParsedDirectory dir;
    // The long name being gathered: UTF-16 units per slot, expected next sequence and checksum.
    std::array<std::uint8_t, 20 * 26> units{};
    int expect = 0;  // next sequence number wanted, 0 = none pending
    int slotsTotal = 0;
    std::uint8_t checksum = 0;
    // Rounds down, so a partial slot at the end is ignored.
    const std::size_t slots = bytes / kDirEntrySize;
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint8_t* e = data + i * kDirEntrySize;
        if (e[0] == 0x00) break;  // end of the directory
        if (e[0] == 0xE5) {
            expect = 0;
            continue;
        }
        const std::uint8_t attr = e[11];
        // This test must precede the volume label test, since 0x0F contains the label bit 0x08.
        if ((attr & 0x3F) == kAttrLongName) {
            const int seq = e[0] & 0x1F;
            // The range 1 to 20 also keeps the writes below inside units, which has room for 20
            // slots of 26 bytes.
            if (seq == 0 || seq > 20) {
                expect = 0;
                continue;
            }
            // Slots lie on disk with the highest number first, and that one carries 0x40. A first
            // byte of 0x42 starts a two-slot name, after which 0x01 is expected.
            if (e[0] & 0x40) {
                slotsTotal = seq;
                checksum = e[13];
                units.fill(0xFF);
            } else if (expect != seq || e[13] != checksum) {
                expect = 0;
                continue;
            }
            // Each slot holds 13 UTF-16 units in three runs of 5, 6 and 2, with other fields
            // between them. Sequence 2 lands at byte 26, so the text ends up in reading order.
            std::uint8_t* u = units.data() + (seq - 1) * 26;
            for (int k = 0; k < 10; ++k) u[k] = e[1 + k];
            for (int k = 0; k < 12; ++k) u[10 + k] = e[14 + k];
            for (int k = 0; k < 4; ++k) u[22 + k] = e[28 + k];
            expect = seq - 1;
            continue;
        }
        const bool longReady = expect == 0 && slotsTotal > 0 && checksum == shortNameChecksum(e);
        const int longSlots = slotsTotal;
        // Cleared before the label branch can leave the loop, so gathered slots serve at most the
        // one entry that follows them.
        slotsTotal = 0;
        expect = 0;
        if (attr & kAttrVolumeLabel) {
            // The first label found wins. Its 11 bytes are one field, with no split into base and
            // extension.
            if (!(attr & kAttrDirectory) && dir.label.empty()) {
                std::string label = oemToUtf8(e, trimmedLength(e, 11), false);
                dir.label = label;
            }
            continue;
        }
        ParsedEntry p;
        p.attributes = attr;
        p.firstCluster = getLe16(e + 26) | (fat32 ? std::uint32_t(getLe16(e + 20)) << 16 : 0u);
        p.size = getLe32(e + 28);
        // Counts deleted and long-name slots too, so slot * 32 is the entry's byte offset in the
        // directory.
        p.slot = static_cast<std::uint32_t>(i);
        static constexpr std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        static constexpr std::uint8_t kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
        p.dot = std::equal(e, e + 11, kDot);
        p.dotDot = std::equal(e, e + 11, kDotDot);
        // The dot entries bypass shortNameOf, which would turn their dots into underscores.
        p.shortName = p.dot ? "." : p.dotDot ? ".." : shortNameOf(e, false);
        p.displayShortName = p.dot ? "." : p.dotDot ? ".." : shortNameOf(e, true);
        if (longReady && !p.dot && !p.dotDot) {
            std::size_t n = 0;
            // A name that fills its slots exactly has no terminating zero, so the slot count
            // bounds the search: 15 units in two slots stop at the zero, 26 units stop at the
            // limit.
            const std::size_t maxUnits = std::size_t(longSlots) * 13;
            while (n < maxUnits && getLe16(units.data() + 2 * n) != 0x0000) ++n;
            p.longName = utf16leToUtf8(units.data(), n);
            // The entry itself is kept and remains reachable by its short name.
            if (!validLongName(p.longName)) p.longName.clear();
        }
        dir.entries.push_back(std::move(p));
    }
    return dir;
}

}  // namespace tw::platform::fat
