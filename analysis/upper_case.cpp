/*
 * Folds UTF-8 text to upper case one code point at a time. upperUtf8 drives the work: it decodes a
 * sequence, maps the value through upperCodePoint and encodes the result into a new string. A byte
 * that does not start a well-formed sequence skips the mapping and is copied as it is.
 */
#include "analysis/upper_case.h"

namespace tw::analysis {

namespace {

// In the blocks where upper and lower case alternate, the upper-case letter comes first.
bool evenIsUpper(std::uint32_t c, std::uint32_t first, std::uint32_t last) {
    // True for the lower-case member of a pair, so the caller subtracts 1. Parity counts from
    // first, not from zero: with first 0x139, the even code 0x13A has offset 1 and maps to 0x139.
    return c >= first && c <= last && (c - first) % 2 == 1;
}

// Decodes one well-formed UTF-8 sequence at text[i]; 0 when there is none (a stray byte, an
// overlong form, a surrogate, a value past U+10FFFF or a sequence cut short).
std::size_t decode(const std::string& text, std::size_t i, std::uint32_t* out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    std::size_t length = 0;
    std::uint32_t c = 0, min = 0;
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, c = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, c = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, c = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop, so that byte never reads past the end of the text.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3Fu);
    }
    // The lead byte alone does not settle this: E0 80 80 gives c = 0, below min 0x800, and is
    // refused.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return length;
}

// Checks nothing itself and relies on c being a valid code point. U+0178 becomes 0xC0 | 5 = C5 and
// 0x80 | 0x38 = B8.
void encode(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::uint32_t upperCodePoint(std::uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    // Latin-1 Supplement.
    if (c == 0xB5) return 0x39C;  // micro sign: Greek capital mu
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A.
    if (evenIsUpper(c, 0x100, 0x12F) || evenIsUpper(c, 0x132, 0x137) || evenIsUpper(c, 0x14A, 0x177))
        return c - 1;
    if (c == 0x131) return 'I';  // dotless i
    if (evenIsUpper(c, 0x139, 0x148) || evenIsUpper(c, 0x179, 0x17E)) return c - 1;
    if (c == 0x17F) return 'S';  // long s
    // Greek.
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
    // Both sigmas must meet at 0x3A3; the offset of the neighbouring letters would give 0x3A2,
    // which is no letter.
    if (c == 0x3C2) return 0x3A3;  // final sigma
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) return c - 0x20;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if (evenIsUpper(c, 0x460, 0x481) || evenIsUpper(c, 0x48A, 0x4BF) || evenIsUpper(c, 0x4C1, 0x4CE) ||
        evenIsUpper(c, 0x4D0, 0x52F))
        return c - 1;
    if (c == 0x4CF) return 0x4C0;
    return c;
}

std::string upperUtf8(const std::string& text) {
    std::string out;
    // The input size is enough, since no mapping here needs more bytes than its source; dotless i
    // even shrinks from two bytes to one.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = 0;
        const std::size_t length = decode(text, i, &c);
        if (length == 0) {
            // Steps over one byte only, so decoding resumes at the next: C3 followed by 'a' gives
            // C3 and then 'A'.
            out += text[i++];
            continue;
        }
        encode(upperCodePoint(c), out);
        i += length;
    }
    return out;
}

}  // namespace tw::analysis
