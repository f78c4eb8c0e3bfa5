/*
 * Converts text between UTF-8 and UTF-16LE bytes, and writes and reads the names of find-data
 * records. Both converters copy the leading ASCII stretch directly, then decode the rest one code
 * point at a time and pass it to the append helper of the target encoding. Input a decoder rejects
 * becomes U+FFFD, and reading goes on with the next unit or byte. The record functions build on
 * these converters and find their fields by the offsets in records.h.
 */
#include "platform/records.h"

namespace tw::platform {
namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::string& out, std::uint32_t cp) {
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    if (cp < 0x10000) {
        unit(cp);
        return;
    }
    // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give the unit 0xD83D and its lower
    // ten, 0x200, give 0xDE00.
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
}

}  // namespace

std::string utf16leToUtf8(const std::uint8_t* bytes, std::size_t units) {
    // The ASCII units at the start (most names are only that) are copied as they are.
    std::size_t ascii = 0;
    while (ascii < units && bytes[2 * ascii + 1] == 0 && bytes[2 * ascii] < 0x80) ++ascii;
    std::string out(ascii, '\0');
    for (std::size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(bytes[2 * i]);
    if (ascii == units) return out;
    out.reserve(units);
    for (std::size_t i = ascii; i < units; ++i) {
        std::uint32_t u = getLe16(bytes + 2 * i);
        // The bound on i + 1 keeps the look-ahead inside the buffer. A high surrogate without a
        // low one after it consumes only itself, so the next unit is still decoded on its own.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
            std::uint32_t lo = getLe16(bytes + 2 * (i + 1));
            if (lo >= 0xDC00 && lo < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        appendUtf8(out, u);
    }
    return out;
}

std::string utf8ToUtf16le(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    // The ASCII bytes at the start (most names are only that) become units as they are.
    std::string out(2 * i, '\0');
    for (std::size_t k = 0; k < i; ++k) out[2 * k] = s[k];
    if (i == s.size()) return out;
    out.reserve(s.size() * 2);
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            if (i + len > s.size()) {
                len = 1;
            } else {
                // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
                // 4. E2 82 AC starts as 0x2, grows to 0x82 and ends as 0x20AC.
                std::uint32_t v = c & (0x7F >> len);
                bool ok = true;
                for (std::size_t k = 1; k < len; ++k) {
                    const auto cc = static_cast<unsigned char>(s[i + k]);
                    if ((cc & 0xC0) != 0x80) ok = false;
                    v = (v << 6) | (cc & 0x3F);
                }
                if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                    cp = v;
                } else {
                    // Only the lead byte is given up, so valid text behind it survives: E2 28 41
                    // becomes U+FFFD, "(" and "A".
                    len = 1;
                }
            }
        }
        appendUtf16(out, cp);
        i += len;
    }
    return out;
}

std::string findDataName(const FindDataBuffer& fd) {
    // The unit limit ends the scan inside the name field even when the record holds no NUL.
    std::size_t units = 0;
    while (units < kFindNameUnits && getLe16(fd.data() + kFindNameOffset + 2 * units) != 0) ++units;
    return utf16leToUtf8(fd.data() + kFindNameOffset, units);
}

void fillFindData(FindDataBuffer& fd, const std::string& name, DWORD attributes, std::uint64_t size) {
    // Zeroing first supplies the name's terminator and leaves the alternate name empty; the code
    // below writes neither.
    fd.fill(0);
    putLe32(fd.data() + kFindAttributesOffset, attributes);
    putLe32(fd.data() + kFindSizeHighOffset, static_cast<std::uint32_t>(size >> 32));
    putLe32(fd.data() + kFindSizeLowOffset, static_cast<std::uint32_t>(size));
    std::uint8_t* out = fd.data() + kFindNameOffset;
    // An ASCII name goes in unit by unit; any other is converted whole first.
    std::size_t ascii = 0;
    while (ascii < name.size() && ascii < kFindNameUnits - 1 && static_cast<unsigned char>(name[ascii]) < 0x80) {
        out[2 * ascii] = static_cast<std::uint8_t>(name[ascii]);
        ++ascii;
    }
    if (ascii == name.size() || ascii == kFindNameUnits - 1) return;
    const std::string w = utf8ToUtf16le(name);
    // At most 259 units (518 bytes) are copied, over the ASCII start already written, so the last
    // unit stays NUL.
    const std::size_t bytes = std::min(w.size(), 2 * (kFindNameUnits - 1));
    std::memcpy(out, w.data(), bytes);
}

}  // namespace tw::platform
