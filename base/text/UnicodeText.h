#pragma once

#include <string>
#include <string_view>

namespace tavelo {

// Unicode scalar helpers for texts that people type or that name things on disk.

// The scalars of UTF-8 text; each ill-formed piece becomes U+FFFD.
std::u32string decodeUtf8(std::string_view text);
std::string encodeUtf8(std::u32string_view scalars);
// The byte length of the first `count` grapheme clusters (user-perceived
// characters) of valid UTF-8; all of it when it has no more. Scalars stand in
// for clusters when the break rules cannot be loaded.
size_t graphemePrefixLength(std::string_view text, size_t count);

// White space and line breaks: tab, U+000A to U+000D, U+0085, the space
// separators (Zs), U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t scalar);
// The line-break part of that set: U+000A to U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t scalar);
// The rest of it: tab and the space separators.
bool isWhitespace(char32_t scalar);
// The text without the white space and line breaks at either end (ill-formed
// pieces become U+FFFD).
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// General categories control (Cc) and format (Cf).
bool isControlOrFormat(char32_t scalar);
// General categories letter, mark and number (L*, M*, N*).
bool isLetterMarkOrNumber(char32_t scalar);

// Scalars that can change how a terminal or a line-oriented file reads the text
// around them: C0 controls but tab, DEL, C1 controls (NEL among them), the line
// and paragraph separators and the bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069).
bool isUnsafeToDisplay(char32_t scalar);
// `text` with each such scalar, and each ill-formed UTF-8 piece, replaced by
// U+FFFD. Every text a peer supplies passes through it before it is shown in a
// terminal or written to a log line.
std::string displaySafe(std::string_view text);

}  // namespace tavelo
