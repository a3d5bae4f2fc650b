// The quoted form of a text, for messages that show what the caller passed.
#pragma once

#include <string>
#include <string_view>

namespace tarnu::py {

// The UTF-8 text between double quotes, with '"' and '\' escaped by a
// backslash, tab, CR, LF and NUL as \t, \r, \n, \0, and characters that are
// not printable or that extend a grapheme as \u{hex}. Needs the interpreter
// lock: it asks the interpreter's Unicode tables.
std::string quoted(std::string_view utf8);

}  // namespace tarnu::py
