/*
 * Turns text into a tree of Value nodes by recursive descent: parse runs one Parser over the text,
 * and value calls itself for members and elements while the shared index i moves forward through
 * s. Failure is a flag, not an exception: once ok is false it stays false, the member and element
 * loops stop, and parse drops the partial tree for a null Value. Callers walk the finished tree
 * with operator[] and turn a leaf into text or a number with str or integer.
 */
#pragma once
// A small JSON reader for tests that read the kernel's state back through
// iproute2's JSON output (ip -j -d link, bridge -j link). Enough of JSON for
// that: objects, arrays, strings (escapes, \u as UTF-8), numbers, true,
// false, null. A missing member or index reads as null, so chains such as
// j[0]["linkinfo"]["info_data"]["id"] never throw.

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// kind decides which of the other fields counts; the rest keep their defaults.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string text;  // strings, and numbers as written
    std::vector<Value> items;
    std::map<std::string, Value> members;

    // Gives a reference into this Value, or to a shared null one, so the Value it is called on
    // must outlive the result: keep the parsed document in a named variable before holding on to a
    // member.
    const Value &operator[](const std::string &key) const {
        static const Value none;
        auto it = members.find(key);
        return kind == Object && it != members.end() ? it->second : none;
    }
    const Value &operator[](std::size_t i) const {
        static const Value none;
        return kind == Array && i < items.size() ? items[i] : none;
    }
    // A negative index turns into a huge size_t, fails the range check and reads as null.
    const Value &operator[](int i) const { return (*this)[static_cast<std::size_t>(i)]; }
    bool is_null() const { return kind == Null; }
    std::size_t size() const { return kind == Array ? items.size() : kind == Object ? members.size() : 0; }
    // A number comes back exactly as the text had it, so 1480 compares as "1480"; null, arrays and
    // objects give an empty string.
    std::string str() const {
        return kind == String ? text : kind == Number ? text : kind == Bool ? (b ? "true" : "false") : "";
    }
    // Anything but a number gives -1, so a comparison with 0 also proves that the member was
    // there.
    long integer() const { return kind == Number ? static_cast<long>(num) : -1; }
    // Tells a member that is present with the value null from one that is absent; operator[] reads
    // null for both.
    bool has(const std::string &key) const { return kind == Object && members.count(key); }
};

namespace detail {
struct Parser {
    std::string_view s;
    std::size_t i = 0;
    bool ok = true;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // Skips white space first, and consumes c only on a match. A miss leaves ok alone, so callers
    // can use it to try for an optional comma or bracket.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    // Four hex digits reach at most 0xffff, which three bytes hold. For example 0xe9 takes the
    // middle branch: 0xc0 | 3 and 0x80 | 0x29 give the bytes c3 a9.
    static void utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    std::string string() {
        std::string out;
        if (!eat('"')) {
            ok = false;
            return out;
        }
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) break;
            char e = s[i++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u':
                    if (i + 4 <= s.size()) {
                        // The four digits are copied out because strtoul needs a terminated string
                        // and would otherwise read on into hex digits that follow the escape.
                        utf8(out,
                             static_cast<unsigned>(std::strtoul(std::string(s.substr(i, 4)).c_str(), nullptr, 16)));
                        i += 4;
                    }
                    break;
                default:
                    // The quote, the backslash and the slash stand for themselves.
                    out += e;
            }
        }
        // Running off the end means that the closing quote is missing.
        if (i >= s.size()) ok = false;
        ++i;
        return out;
    }
    // The limit bounds the recursion: the outermost value has depth 0, so 65 nested levels parse
    // and a 66th fails.
    Value value(int depth) {
        Value v;
        ws();
        if (i >= s.size() || depth > 64) {
            ok = false;
            return v;
        }
        char c = s[i];
        if (c == '{') {
            ++i;
            v.kind = Value::Object;
            if (eat('}')) return v;
            do {
                std::string key = string();
                if (!eat(':')) {
                    ok = false;
                    return v;
                }
                // A key that occurs twice keeps its last value.
                v.members[key] = value(depth + 1);
            } while (ok && eat(','));
            if (!eat('}')) ok = false;
        } else if (c == '[') {
            ++i;
            v.kind = Value::Array;
            if (eat(']')) return v;
            // After a comma a value must follow: in "[1,]" the next call meets the bracket, finds
            // no number there and clears ok.
            do v.items.push_back(value(depth + 1));
            while (ok && eat(','));
            if (!eat(']')) ok = false;
        } else if (c == '"') {
            v.kind = Value::String;
            v.text = string();
        } else if (s.substr(i, 4) == "true") {
            v.kind = Value::Bool;
            v.b = true;
            i += 4;
        } else if (s.substr(i, 5) == "false") {
            v.kind = Value::Bool;
            i += 5;
        } else if (s.substr(i, 4) == "null") {
            i += 4;
        } else {
            std::size_t start = i;
            while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+' ||
                                    s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
                ++i;
            // No character taken means that nothing known starts here.
            if (i == start) {
                ok = false;
                return v;
            }
            v.kind = Value::Number;
            v.text = std::string(s.substr(start, i - start));
            v.num = std::strtod(v.text.c_str(), nullptr);
        }
        return v;
    }
};
}  // namespace detail

// The document, or null when the text is not JSON.
inline Value parse(std::string_view text) {
    detail::Parser p{text};
    Value v = p.value(0);
    p.ws();
    // Text left over after the value is an error too. Empty input and the document "null" both
    // give a null Value, so a caller cannot tell them apart.
    if (!p.ok || p.i != text.size()) return Value{};
    return v;
}

}  // namespace json
