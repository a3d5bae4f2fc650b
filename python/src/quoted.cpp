#include "quoted.hpp"

#include <cstdint>
#include <cstdio>

#include "owned_ref.hpp"
#include "python.hpp"
#include "python_error.hpp"

namespace tarnu::py {

namespace {

// Decodes one code point of valid UTF-8 (the text comes from the
// interpreter's own UTF-8 encoding, so it is well formed).
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    std::uint32_t code = lead;
    if (lead >= 0xF0) {
        length = 4;
        code = lead & 0x07u;
    } else if (lead >= 0xE0) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xC0) {
        length = 2;
        code = lead & 0x1Fu;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    i += length;
    return code;
}

// Code points outside the combining-mark categories that still extend a
// grapheme (Unicode's Other_Grapheme_Extend): spacing vowel signs that
// continue a cluster, the zero-width non-joiner, the halfwidth sound marks,
// musical-symbol combiners, emoji skin-tone modifiers and the tag characters.
bool other_grapheme_extend(std::uint32_t c) {
    switch (c) {
        case 0x09BE: case 0x09D7: case 0x0B3E: case 0x0B57: case 0x0BBE: case 0x0BD7:
        case 0x0CC2: case 0x0CD5: case 0x0CD6: case 0x0D3E: case 0x0D57: case 0x0DCF:
        case 0x0DDF: case 0x1B35: case 0x200C: case 0x302E: case 0x302F: case 0xFF9E:
        case 0xFF9F: case 0x1133E: case 0x11357: case 0x114B0: case 0x114BD: case 0x115AF:
        case 0x11930: case 0x1D165:
            return true;
        default:
            break;
    }
    return (c >= 0x1D16E && c <= 0x1D172) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// Asks the interpreter's Unicode database: str.isprintable() (false for the
// control, format, surrogate, private-use, unassigned and separator classes,
// the space excepted) and unicodedata.category() for the combining marks
// Mn and Me. A character the interpreter cannot judge is escaped.
bool shown_as_is(std::uint32_t c, PyObject* category) {
    if (other_grapheme_extend(c)) return false;
    Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!ch) {
        clear_python_error();
        return false;
    }
    Ref printable = Ref::steal(
        python_call([&] { return PyObject_CallMethod(ch.get(), "isprintable", nullptr); }));
    if (!printable) {
        clear_python_error();
        return false;
    }
    if (printable.get() != Py_True) return false;
    if (category == nullptr) return true;
    Ref cat = Ref::steal(
        python_call([&] { return PyObject_CallFunctionObjArgs(category, ch.get(), nullptr); }));
    if (!cat) {
        clear_python_error();
        return true;
    }
    return PyUnicode_CompareWithASCIIString(cat.get(), "Mn") != 0 &&
           PyUnicode_CompareWithASCIIString(cat.get(), "Me") != 0;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    Ref category;  // unicodedata.category, fetched at the first non-ASCII character
    bool category_looked_up = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t begin = i;
        const std::uint32_t c = next_code_point(text, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        bool as_is;
        if (c < 0x80) {
            as_is = c >= 0x20 && c < 0x7F;
        } else {
            if (!category_looked_up) {
                category_looked_up = true;
                Ref unicodedata =
                    Ref::steal(python_call([] { return PyImport_ImportModule("unicodedata"); }));
                if (unicodedata) {
                    category = Ref::steal(python_call(
                        [&] { return PyObject_GetAttrString(unicodedata.get(), "category"); }));
                }
                if (!category) clear_python_error();
            }
            as_is = shown_as_is(c, category.get());
        }
        if (as_is) {
            out.append(text.substr(begin, i - begin));
        } else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    out += '"';
    return out;
}

}  // namespace tarnu::py
