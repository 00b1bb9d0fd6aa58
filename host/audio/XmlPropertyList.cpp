/*
 * Turns the bytes of an XML property list into a tree of values. The input is first checked as a
 * whole for size, encoding and allowed characters; then a recursive parser walks it once from
 * front to back, reading a tag, choosing by its name how to read the content, and descending for
 * arrays and dictionaries. The first fault throws, so a caller gets a complete tree or none. The
 * lookups at the top work on the finished tree.
 */
#include "host/audio/XmlPropertyList.h"

#include <charconv>
#include <set>

#include "base/coding/Base64.h"
#include "base/text/UnicodeText.h"

namespace tavelo {

// Searches in file order. Parsed dictionaries hold no repeated key, so the first match is the only
// one. The pointer leads into this value and lasts only as long as the dictionary is unchanged.
const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    if (kind != Kind::dictionary) return nullptr;
    for (const auto& [name, value] : dictionary) {
        if (name == key) return &value;
    }
    return nullptr;
}

// A date also keeps its characters in `text`, so the kind is checked and a date gives null here.
const std::string* PropertyListValue::string(std::string_view key) const {
    const PropertyListValue* value = find(key);
    return value && value->kind == Kind::string ? &value->text : nullptr;
}

namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
}

// The gaps leave out the surrogates D800 to DFFF as well as FFFE and FFFF.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A recursive descent parser whose only changing state is the position. Each reading method starts
// at the position and leaves it just after what it consumed, so the order of calls is the grammar.
// Nothing steps back: a tag that has been read must be used or refused.
class Parser {
public:
    explicit Parser(std::string_view in) : in_(in) {}

    PropertyListValue document() {
        // The byte order mark is stepped over rather than cut off, so offsets in error messages
        // still count from the start of the input.
        if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        skipProlog();
        Tag root = readTag();
        PropertyListValue result;
        if (root.name == "plist" && !root.closing) {
            if (root.empty) fail("an empty <plist>");
            skipMisc();
            // "<plist></plist>" fails in value(), which is handed the closing tag.
            result = value(readTag(), 1);
            skipMisc();
            // A second value shows up here as an opening tag.
            Tag end = readTag();
            if (!end.closing || end.name != "plist") fail("more than one value in <plist>");
        } else {
            // A root other than <plist> is read as the value itself, so a bare <dict> is accepted.
            result = value(root, 1);
        }
        skipMisc();
        if (pos_ != in_.size()) fail("content after the property list");
        return result;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false;
        bool empty = false;  // <name/>
    };

    // The offset is where reading stood when the fault was noticed, which for a wrong tag is just
    // after it.
    [[noreturn]] void fail(const std::string& what) const {
        throw PropertyListError("property list: " + what + " at byte " + std::to_string(pos_));
    }

    // At the end of the input the rest is an empty view, so this is false there and callers need
    // no bounds check of their own.
    bool at(std::string_view text) const { return in_.substr(pos_).starts_with(text); }

    void skipSpace() {
        while (pos_ < in_.size() && isXmlSpace(in_[pos_])) ++pos_;
    }

    void skipPast(std::string_view terminator, const char* what) {
        const size_t end = in_.find(terminator, pos_);
        if (end == std::string_view::npos) fail(std::string("an unterminated ") + what);
        pos_ = end + terminator.size();
    }

    // White space, comments and processing instructions.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                skipPast("-->", "comment");
            } else if (at("<?")) {
                skipPast("?>", "processing instruction");
            } else {
                return;
            }
        }
    }

    void skipProlog() {
        bool sawDoctype = false;
        for (;;) {
            // Runs before and after the DOCTYPE, so comments may stand on either side of it.
            skipMisc();
            if (!at("<!DOCTYPE")) return;
            if (sawDoctype) fail("a second DOCTYPE");
            sawDoctype = true;
            // Quoted public and system identifiers may hold ">"; an internal
            // subset (entity declarations) is refused.
            pos_ += 9;
            char quote = 0;
            // Tracks the open quote, so in <!DOCTYPE plist PUBLIC "a>b"> the first ">" is passed
            // over and the second ends the declaration.
            for (;; ++pos_) {
                if (pos_ >= in_.size()) fail("an unterminated DOCTYPE");
                const char c = in_[pos_];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    fail("a DOCTYPE with an internal subset");
                } else if (c == '>') {
                    ++pos_;
                    break;
                }
            }
        }
    }

    std::string readName() {
        const size_t start = pos_;
        while (pos_ < in_.size() && isNameChar(in_[pos_])) ++pos_;
        if (pos_ == start) fail("a missing name");
        return std::string(in_.substr(start, pos_ - start));
    }

    Tag readTag() {
        if (pos_ >= in_.size()) fail("a missing element");
        // Callers skip comments where they allow them, so "<!" here is a misplaced declaration or
        // a CDATA section outside text.
        if (in_[pos_] != '<' || at("<!") || at("<?")) fail("text where an element belongs");
        ++pos_;
        Tag tag;
        if (pos_ < in_.size() && in_[pos_] == '/') {
            tag.closing = true;
            ++pos_;
        }
        tag.name = readName();
        for (;;) {
            skipSpace();
            if (pos_ >= in_.size()) fail("an unterminated tag");
            if (in_[pos_] == '>') {
                ++pos_;
                return tag;
            }
            if (!tag.closing && at("/>")) {
                pos_ += 2;
                tag.empty = true;
                return tag;
            }
            if (tag.closing) fail("attributes on a closing tag");
            // Attributes are checked for form and then dropped; the version of a <plist>, for one,
            // has no effect.
            readName();
            skipSpace();
            if (pos_ >= in_.size() || in_[pos_] != '=') fail("an attribute without a value");
            ++pos_;
            skipSpace();
            if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) fail("an unquoted attribute value");
            const char quote = in_[pos_++];
            const size_t end = in_.find(quote, pos_);
            if (end == std::string_view::npos) fail("an unterminated attribute value");
            if (in_.substr(pos_, end - pos_).find('<') != std::string_view::npos) fail("\"<\" in an attribute value");
            pos_ = end + 1;
        }
    }

    void appendEntity(std::string& out) {
        // The longest reference is "&#x10FFFF;"; nothing further is searched.
        const size_t found = in_.substr(pos_, 13).find(';');
        if (found == std::string_view::npos) fail("an unterminated entity reference");
        const size_t end = pos_ + found;
        // The name lies between "&" and ";", so "&lt;" leaves "lt".
        const std::string_view name = in_.substr(pos_ + 1, end - pos_ - 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() >= 2 && name[0] == '#') {
            // "&#x41;" leaves the digits "41", read in base 16 as 65, which is "A"; "&#65;" gives
            // the same in base 10.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t scalar = 0;
            const auto [rest, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
            // from_chars stops at the first character that is no digit, so the end is compared to
            // refuse "&#65z;". The character check is needed again here: the check of the whole
            // input saw only the reference's own characters, not the NUL that "&#0;" stands for.
            if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size() ||
                !isXmlChar(scalar)) {
                fail("a character reference to no allowed character");
            }
            out += encodeUtf8(std::u32string(1, scalar));
        } else {
            fail("an unknown entity");
        }
        pos_ = end + 1;
    }

    // The character data of a text element up to its closing tag.
    std::string textContent(const std::string& name) {
        // Starts just after the opening tag and consumes the closing one. White space is kept, and
        // a comment leaves no gap: "a<!-- x -->b" gives "ab".
        std::string out;
        for (;;) {
            if (pos_ >= in_.size()) fail("an unterminated <" + name + ">");
            const char c = in_[pos_];
            if (c == '<') {
                if (at("<!--")) {
                    skipPast("-->", "comment");
                } else if (at("<![CDATA[")) {
                    // The opening mark is 9 bytes long, and skipPast stops after the 3 bytes of
                    // "]]>", hence the two offsets. What lies between is copied unread, so "&lt;"
                    // stays four characters.
                    const size_t start = pos_ + 9;
                    skipPast("]]>", "CDATA section");
                    out.append(in_.substr(start, pos_ - 3 - start));
                } else {
                    Tag tag = readTag();
                    if (!tag.closing || tag.name != name) fail("an element inside <" + name + ">");
                    return out;
                }
            } else if (c == '&') {
                // The result is not read again: "&amp;lt;" gives the text "&lt;", and a carriage
                // return written as "&#13;" stays one.
                appendEntity(out);
            } else if (c == '\r') {
                // Line ends read as line feeds.
                out += '\n';
                ++pos_;
                // A pair of carriage return and line feed counts as one line end.
                if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
            } else {
                out += c;
                ++pos_;
            }
        }
    }

    // Lets <true></true> pass for <true/>. White space and comments may stand between the tags;
    // text fails in readTag.
    void expectClosed(const Tag& open) {
        if (open.empty) return;
        skipMisc();
        Tag end = readTag();
        if (!end.closing || end.name != open.name) fail("<" + open.name + "> not closed at once");
    }

    // Reads the value whose opening tag the caller has already consumed, up to and including its
    // closing tag. Scalars count as a level too: with a limit of 64, a string inside 64 nested
    // arrays is refused. The limit also bounds the recursion, and so the stack that hostile
    // nesting could use.
    PropertyListValue value(const Tag& open, size_t depth) {
        if (open.closing) fail("an unexpected </" + open.name + ">");
        if (depth > XmlPropertyList::maximumDepth) fail("nesting deeper than the limit");
        PropertyListValue result;
        using Kind = PropertyListValue::Kind;
        const std::string& name = open.name;
        if (name == "dict") {
            result.kind = Kind::dictionary;
            if (open.empty) return result;
            // The dictionary is a vector that keeps file order, so a set beside it finds repeats
            // without a scan for each key.
            std::set<std::string, std::less<>> keys;
            for (;;) {
                skipMisc();
                Tag tag = readTag();
                if (tag.closing && tag.name == "dict") return result;
                if (tag.closing || tag.name != "key") fail("a value without a <key> in <dict>");
                std::string key = tag.empty ? std::string() : textContent("key");
                if (!keys.insert(key).second) fail("a repeated key in <dict>");
                skipMisc();
                // A key with no value after it hands </dict> to value(), which refuses it.
                result.dictionary.emplace_back(std::move(key), value(readTag(), depth + 1));
            }
        }
        if (name == "array") {
            result.kind = Kind::array;
            if (open.empty) return result;
            for (;;) {
                skipMisc();
                Tag tag = readTag();
                if (tag.closing && tag.name == "array") return result;
                // Any closing tag but </array> arrives here and is refused by value().
                result.array.push_back(value(tag, depth + 1));
            }
        }
        if (name == "true" || name == "false") {
            result.kind = Kind::boolean;
            result.boolean = name == "true";
            expectClosed(open);
            return result;
        }
        if (name == "string" || name == "date") {
            result.kind = name == "string" ? Kind::string : Kind::date;
            if (!open.empty) result.text = textContent(name);
            // A date is not checked further; its text is kept as written.
            if (result.kind == Kind::date && result.text.empty()) fail("an empty <date>");
            return result;
        }
        if (name == "integer" || name == "real") {
            // Only the ends are trimmed, so "1 2" fails as a number. An empty element reaches the
            // number parser as empty text and fails there.
            const std::string text = open.empty ? std::string() : trimmed(textContent(name));
            if (name == "integer") {
                result.kind = Kind::integer;
                result.integer = parseInteger(text);
            } else {
                result.kind = Kind::real;
                result.real = parseReal(text);
            }
            return result;
        }
        if (name == "data") {
            result.kind = Kind::data;
            std::string text = open.empty ? std::string() : textContent(name);
            // Base64 in these files is often wrapped and indented, so white space is removed
            // throughout, not just at the ends.
            std::erase_if(text, isXmlSpace);
            auto bytes = base64Decode(text);
            if (!bytes) fail("<data> that is not Base64");
            result.data = std::move(*bytes);
            return result;
        }
        if (name == "key") fail("a <key> outside <dict>");
        fail("an unknown element <" + name + ">");
    }

    static std::string trimmed(const std::string& text) {
        size_t first = 0;
        size_t last = text.size();
        while (first < last && isXmlSpace(text[first])) ++first;
        while (last > first && isXmlSpace(text[last - 1])) --last;
        return text.substr(first, last - first);
    }

    // Takes an optional sign, then decimal or "0x" digits: "-0x10" gives -16. The sign is handled
    // here because from_chars reads no minus into an unsigned number, which also refuses "--5".
    int64_t parseInteger(const std::string& text) const {
        std::string_view digits = text;
        bool negative = false;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        int base = 10;
        if (digits.starts_with("0x") || digits.starts_with("0X")) {
            base = 16;
            digits.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) {
            fail("an <integer> that is not a number");
        }
        constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
        // The negative range reaches one further: 9,223,372,036,854,775,808 is limit + 1 and valid
        // only with a minus. It is returned as INT64_MIN directly, since it does not fit an
        // int64_t to be negated.
        if (negative) {
            if (magnitude > limit + 1) fail("an <integer> out of range");
            return magnitude == limit + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
        }
        if (magnitude > limit) fail("an <integer> out of range");
        return static_cast<int64_t>(magnitude);
    }

    double parseReal(const std::string& text) const {
        std::string_view digits = text;
        // from_chars takes a leading minus but no plus. It ignores the locale, so the decimal
        // separator is always a point.
        if (digits.starts_with("+")) digits.remove_prefix(1);
        double result = 0;
        const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) {
            fail("a <real> that is not a number");
        }
        return result;
    }

    // A view, not a copy: the input must outlive the parser.
    std::string_view in_;
    size_t pos_ = 0;
};

}  // namespace

PropertyListValue XmlPropertyList::parse(std::string_view bytes) {
    // Checked first, so the decoding below, which builds a second and wider copy, has a bounded
    // size.
    if (bytes.size() > maximumBytes) throw PropertyListError("property list: larger than " + std::to_string(maximumBytes) + " bytes");
    // Well-formed UTF-8 with no character XML forbids (NUL and the other C0
    // controls but tab, line feed and carriage return).
    const std::u32string scalars = decodeUtf8(bytes);
    // Text that does not come back byte for byte was not well-formed. After this the parser can go
    // by single bytes, since in UTF-8 no byte of a longer character looks like "<", "&" or a
    // quote.
    if (encodeUtf8(scalars) != bytes) throw PropertyListError("property list: not UTF-8 text");
    for (char32_t scalar : scalars) {
        if (!isXmlChar(scalar)) throw PropertyListError("property list: a character XML does not allow");
    }
    return Parser(bytes).document();
}

}  // namespace tavelo
