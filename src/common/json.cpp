/*
 * Implements the JSON layer: a Value tree, a parser, failure texts of the form "invalid type: …,
 * expected …", typed readers, a Record that maps members or array items onto entries, and a
 * Writer. parse drives nlohmann's SAX parser into a DomBuilder, which rebuilds each token's byte
 * offset from the text itself to record line and column positions. A tolerant parse also keeps
 * lone surrogate escapes and over-deep containers, marked ill-formed. Readers and Record::run turn
 * Values into typed data and report through at(), which appends a position when one is known. The
 * Writer keeps a frame stack to place commas and indentation, and Value::dump runs it over a tree.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/unicode.h"

namespace vk::json {

// ---------------------------------------------------------------------------------------------
// Value

Value Value::array(std::vector<Value> items) {
    Value v;
    // The kind is set explicitly, so an empty vector still makes an array and not a null.
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

// An object with no members, which is distinct from Null.
Value Value::object() { return object(std::vector<Member>{}); }

Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    return v;
}

double Value::as_double() const {
    switch (kind_) {
        case Kind::Unsigned: return static_cast<double>(uint_);
        case Kind::Integer: return static_cast<double>(int_);
        case Kind::Float: return float_;
        // Non-numeric kinds read as 0 rather than failing.
        default: return 0;
    }
}

const Value* Value::find(std::string_view key) const {
    // Searches from the back, so when a name appears twice the last one wins. In {"a":1,"a":2},
    // find("a") gives 2, which matches what sort_members keeps.
    if (kind_ != Kind::Object) return nullptr;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // The object is non-const here; the cast only removes the const added to share the search.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Value& Value::set(std::string_view key, Value v) {
    // Setting a member on a Null turns it into an object.
    if (kind_ == Kind::Null) kind_ = Kind::Object;
    auto first = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
    if (first == members_.end()) {
        members_.push_back({std::string(key), std::move(v), {}});
        return members_.back().value;
    }
    // The first member of that name takes the new value and keeps its place, and any later
    // duplicates are erased. Setting a=5 on [a, b, a] leaves [a=5, b]. The index is taken before
    // the erase and used to return the member's reference.
    first->value = std::move(v);
    const auto index = first - members_.begin();
    members_.erase(std::remove_if(first + 1, members_.end(), [&](const Member& m) { return m.key == key; }),
                   members_.end());
    return members_[static_cast<std::size_t>(index)].value;
}

Value& Value::push_back(Value v) {
    // Pushing onto a Null turns it into an array.
    if (kind_ == Kind::Null) kind_ = Kind::Array;
    items_.push_back(std::move(v));
    return items_.back();
}

// Clears the positions of this value and every descendant, including the positions of member
// names.
void Value::forget_positions() {
    pos_ = {};
    for (Value& item : items_) item.forget_positions();
    for (Member& m : members_) {
        m.key_pos = {};
        m.value.forget_positions();
    }
}

void Value::sort_members() {
    for (Value& item : items_) item.sort_members();
    if (kind_ != Kind::Object) return;
    // Keep the last of each name, then order by name.
    std::vector<Member> kept;
    kept.reserve(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
        bool later = false;
        for (std::size_t j = i + 1; j < members_.size() && !later; ++j) later = members_[j].key == members_[i].key;
        if (!later) kept.push_back(std::move(members_[i]));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    members_ = std::move(kept);
    for (Member& m : members_) m.value.sort_members();
}

std::string Value::dump(bool indented) const {
    // Builds the text with a Writer running over this tree, compact or indented.
    return written([&](Writer& w) { w.value(*this); }, indented);
}

bool Value::operator==(const Value& o) const {
    // Numbers compare equal only within the same kind, so Unsigned 1 and Integer 1 differ. Object
    // members compare in order.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return bool_ == o.bool_;
        case Kind::Unsigned: return uint_ == o.uint_;
        case Kind::Integer: return int_ == o.int_;
        case Kind::Float: return float_ == o.float_;
        case Kind::String: return string_ == o.string_;
        case Kind::Array: return items_ == o.items_;
        case Kind::Object: return members_ == o.members_;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Numbers as text

namespace {

// The shortest digits that read back as `d` (|d| finite), with the decimal exponent of the
// first digit: |d| = digits[0].digits[1..] × 10^exp.
struct Shortest {
    bool negative;
    std::string digits;
    int exp;
};

Shortest shortest(double d) {
    char buf[64];
    // Scientific to_chars with no precision gives the shortest digits that read back as the same
    // double. For 1500.0 the text is "1.5e+03", which gives digits "15" and exp 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    Shortest out{false, {}, 0};
    if (!s.empty() && s[0] == '-') out.negative = true, s.remove_prefix(1);
    const auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') out.digits += c;
    // A leading '+' in the exponent is stepped over before from_chars reads it.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), out.exp);
    return out;
}

// The way serde names a float in a failure text: plain decimal, never an exponent, with ".0"
// when no decimal point appears.
std::string float_for_message(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    const Shortest s = shortest(d);
    const int n = static_cast<int>(s.digits.size());
    std::string out = s.negative ? "-" : "";
    // Here all digits lie before the point and zeros pad to it: 1500 (digits "15", exp 3) becomes
    // "1500.0". A positive exp below n-1 splits the digits, as 1.5 becomes "1.5". A negative exp
    // leads with zeros, as 0.015 becomes "0.015".
    if (s.exp >= n - 1) {
        out += s.digits + std::string(static_cast<std::size_t>(s.exp - (n - 1)), '0') + ".0";
    } else if (s.exp >= 0) {
        out += s.digits.substr(0, static_cast<std::size_t>(s.exp + 1)) + "." + s.digits.substr(static_cast<std::size_t>(s.exp + 1));
    } else {
        out += "0." + std::string(static_cast<std::size_t>(-s.exp - 1), '0') + s.digits;
    }
    return out;
}

// The JSON text of a finite float, in the layout serde_json writes (ryu's): "1.5", "100.0",
// "1e16", "1.5e-7", "0.0001".
void append_float(std::string& out, double d) {
    const Shortest s = shortest(d);
    const int n = static_cast<int>(s.digits.size());
    // kk is the count of digits before the decimal point. For 100.0, with digits "1" and exp 2, k
    // is 2 and kk is 3, so the first branch writes "100.0".
    const int k = s.exp - (n - 1);  // |d| = digits × 10^k
    const int kk = n + k;
    if (s.negative) out += '-';
    // Whole numbers up to 16 digits are written plainly, and longer ones fall to the exponent
    // form. 1e16 has kk = 17, so it becomes "1e16".
    if (k >= 0 && kk <= 16) {
        out += s.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += s.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += s.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += s.digits;
    } else {
        out += s.digits[0];
        if (n > 1) out += "." + s.digits.substr(1);
        out += 'e' + std::to_string(kk - 1);
    }
}

// A text the way Rust's Debug shows it inside failure texts: quoted, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Opening a container while 128 are already open fails, or is kept empty in a tolerant parse.
constexpr std::size_t kDepthLimit = 128;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a "\uXXXX" escape at `start`, or -1.
long unicode_escape(std::string_view text, std::size_t start) {
    // Needs all six bytes within the text. The result lies in 0..0xFFFF, or is -1 when the escape
    // is not well formed.
    if (start + 6 > text.size() || text[start] != '\\' || text[start + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t i = start + 2; i < start + 6; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

// Offsets of the "\uXXXX" escapes inside strings that stand for half a surrogate pair.
std::vector<std::size_t> lone_surrogate_escapes(std::string_view text) {
    std::vector<std::size_t> out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') in_string = true;
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            const long u = unicode_escape(text, i);
            if (u >= 0xD800 && u <= 0xDBFF) {
                const long next = unicode_escape(text, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    // Together with the loop's ++i, this moves twelve bytes, past both escapes.
                    i += 11;  // a whole pair
                    continue;
                }
                out.push_back(i);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                out.push_back(i);
            }
            ++i;  // the escaped character (the rest of \uXXXX is plain hex digits)
        }
    }
    return out;
}

// Builds Values from the SAX events of nlohmann's parser. The events carry no positions, but
// between two events the text holds only white space, ',' and ':', so each token's start is
// found by stepping over those from where the previous token ended.
class DomBuilder {
public:
    using json = nlohmann::json;

    // `lone`: sorted offsets of lone surrogate escapes that a tolerant parse replaced; a string
    // value holding one is marked (a member name is not: no reader looks for such a name).
    // `tolerant`: containers nested too deep are kept empty and marked instead of failing.
    DomBuilder(std::string_view text, bool keep_positions, bool tolerant, std::vector<std::size_t> lone)
        : text_(text), keep_(keep_positions), tolerant_(tolerant), lone_(std::move(lone)) {}

    // 4 and 5 are the lengths of "null", "true" and "false", so consume moves end_ exactly past
    // the token.
    bool null() { return scalar(Value(), 4); }
    bool boolean(bool b) { return scalar(Value(b), b ? 4 : 5); }
    bool number_integer(json::number_integer_t n) {
        // nlohmann reads "-0" as the integer 0; it is a float, as serde reads it.
        return scalar(n == 0 ? Value(-0.0) : Value(n), number_length());
    }
    bool number_unsigned(json::number_unsigned_t n) { return scalar(Value(n), number_length()); }
    bool number_float(json::number_float_t d, const std::string&) { return scalar(Value(d), number_length()); }
    // The length is measured in the source text, quotes and escapes included, not in the decoded
    // string. That span is then checked for a recorded lone escape.
    bool string(std::string& s) {
        Value v(std::move(s));
        const std::size_t length = string_length();
        if (holds_lone_surrogate(token_start(), length)) v.mark_ill_formed();
        return scalar(std::move(v), length);
    }
    // Returning false stops the parse.
    bool binary(json::binary_t&) { return false; }

    // Opening and closing brackets are one byte each; open and close consume them.
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        // The name token is consumed even inside a skipped container, so end_ stays in step with
        // the text. Its position is kept for duplicate_field messages.
        const std::size_t start = consume(string_length());
        if (skip_depth_ > 0) return true;
        pending_key_pos_ = keep_ ? position_of(start) : Position{};
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t chars_read, const std::string&, const nlohmann::detail::exception& ex) {
        if (root_done_) {
            // A whole value was read and something other than white space follows.
            std::size_t i = end_;
            while (i < text_.size() && is_blank(text_[i])) ++i;
            error_ = at("trailing characters", position_of(i));
            return false;
        }
        // nlohmann counts the end of input as one more character read.
        const std::size_t read = std::min(chars_read, text_.size());
        const Position pos = read == 0 ? Position{1, 0} : position_of(read - 1);
        std::string message = ex.what();
        if (read > 0 && chars_read <= text_.size() && text_[read - 1] == '\0') {
            // nlohmann reads a NUL byte as the end of the input.
            message = "unexpected NUL character";
        } else if (chars_read > text_.size()) {
            if (message.find("missing closing quote") != std::string::npos) message = "EOF while parsing a string";
            else if (stack_.empty()) message = "EOF while parsing a value";
            else if (stack_.back()->is_object()) message = "EOF while parsing an object";
            else message = "EOF while parsing a list";
        } else {
            // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error …"
            if (auto close = message.find("] "); message.starts_with("[") && close != std::string::npos)
                message.erase(0, close + 2);
            // After both cuts only the description after the location remains, such as "syntax
            // error …". The position is appended afterwards from this builder's own count.
            if (message.starts_with("parse error"))
                if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
        }
        error_ = at(message, pos);
        return false;
    }

    // Moves the tree out, so it is meant to be called once, after a successful parse.
    Value take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

    // nlohmann's lexer takes a NUL byte for the end of the input, so a text may go on after
    // what it read: fails with "trailing characters" where anything but white space follows.
    Status check_rest() {
        // Called only after sax_parse succeeded, starting from the end of the last token.
        std::size_t i = end_;
        while (i < text_.size() && is_blank(text_[i])) ++i;
        if (i < text_.size()) return Err(at("trailing characters", position_of(i)));
        return {};
    }

private:
    // The four bytes JSON counts as white space.
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Where the token that caused the current event begins.
    std::size_t token_start() const {
        std::size_t i = end_;
        while (i < text_.size() && (is_blank(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
        return i;
    }
    std::size_t number_length() const {
        std::size_t start = token_start(), i = start;
        while (i < text_.size() && std::string_view("0123456789+-.eE").find(text_[i]) != std::string_view::npos) ++i;
        return i - start;
    }
    std::size_t string_length() const {
        std::size_t start = token_start(), i = start + 1;
        while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
        return i + 1 - start;
    }
    // Steps past the current token; answers where it began.
    std::size_t consume(std::size_t length) {
        const std::size_t start = token_start();
        end_ = start + length;
        return start;
    }

    // Moves forward from the last offset asked for. An earlier offset, as parse_error may ask,
    // restarts the count from the start of the text. Columns count bytes from 1.
    Position position_of(std::size_t offset) {
        if (offset < cursor_) cursor_ = 0, line_ = 1, line_start_ = 0;
        for (; cursor_ < offset && cursor_ < text_.size(); ++cursor_)
            if (text_[cursor_] == '\n') ++line_, line_start_ = cursor_ + 1;
        return {line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
    }

    // Places a finished value into its container, or makes it the root.
    Value* place(Value v) {
        // A value with no open container becomes the root.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        // Only the innermost open container receives children. A reallocation of its vector moves
        // only children that are already closed, so the pointers in stack_ stay valid.
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.items().push_back(std::move(v));
            return &top.items().back();
        }
        // In an object, the value is paired with the name and position saved by the last key
        // event.
        top.members().push_back({std::move(pending_key_), std::move(v), pending_key_pos_});
        return &top.members().back().value;
    }

    bool holds_lone_surrogate(std::size_t start, std::size_t length) const {
        // lone_ is ascending, as the scan found the offsets. The token holds one when the first
        // offset at or after its start lies before its end.
        auto it = std::lower_bound(lone_.begin(), lone_.end(), start);
        return it != lone_.end() && *it < start + length;
    }

    bool scalar(Value v, std::size_t length) {
        // The token is consumed even while skipping, to keep end_ aligned with the text.
        const std::size_t start = consume(length);
        if (skip_depth_ > 0) return true;
        if (keep_) v.set_pos(position_of(start));
        place(std::move(v));
        // A scalar placed with no container open is a complete top-level value.
        if (stack_.empty()) root_done_ = true;
        return true;
    }

    bool open(Value container) {
        const std::size_t start = consume(1);
        // Inside a container kept empty, only the depth is counted, so its matching close can be
        // found.
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        if (stack_.size() >= kDepthLimit) {
            if (!tolerant_) {
                error_ = at("recursion limit exceeded", position_of(start));
                return false;
            }
            // Kept empty and marked; what lies inside is read past.
            container.mark_ill_formed();
            if (keep_) container.set_pos(position_of(start));
            place(std::move(container));
            // The marked container is placed but not pushed on stack_. Its contents are dropped
            // until its own close brings skip_depth_ back to 0.
            skip_depth_ = 1;
            return true;
        }
        if (keep_) container.set_pos(position_of(start));
        stack_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        consume(1);
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        stack_.pop_back();
        // The outermost container has closed, so anything after it other than white space is
        // trailing.
        if (stack_.empty()) root_done_ = true;
        return true;
    }

    std::string_view text_;
    bool keep_;
    bool tolerant_;
    std::vector<std::size_t> lone_;
    // While this is above 0, events are consumed for their length only.
    std::size_t skip_depth_ = 0;  // inside a container kept empty: its nesting depth
    std::size_t end_ = 0;  // offset just past the last token of an event
    Value root_;
    bool root_done_ = false;
    std::vector<Value*> stack_;  // open containers; each lives inside its parent, which stays put
    std::string pending_key_;
    Position pending_key_pos_;
    std::string error_;
    // Line counting moves forward with the tokens.
    std::size_t cursor_ = 0, line_start_ = 0;
    std::uint32_t line_ = 1;
};

}  // namespace

Result<Value> parse(std::string_view text, Positions positions, Tolerance tolerance) {
    const bool keep = positions == Positions::Keep;
    const bool tolerant = tolerance == Tolerance::Tolerant;
    // nlohmann skips a byte order mark; a JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) return Err(at("expected value", Position{1, 1}));
    std::string replaced;
    std::vector<std::size_t> lone;
    if (tolerant) {
        lone = lone_surrogate_escapes(text);
        if (!lone.empty()) {
            // Same length, so every offset and position stays where it was.
            replaced.assign(text);
            for (std::size_t offset : lone) replaced.replace(offset, 6, "\\uFFFD");
            text = replaced;
        }
    }
    DomBuilder builder(text, keep, tolerant, std::move(lone));
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder);
    // An error that no callback recorded gets the generic "invalid JSON".
    if (!ok) return Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    // Also rejects text that follows a NUL byte, which nlohmann takes as the end of the input.
    if (Status rest = builder.check_rest(); !rest) return Err(rest.error());
    return builder.take_root();
}

// ---------------------------------------------------------------------------------------------
// Failure texts

std::string unexpected(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case Value::Kind::Integer: return "integer `" + std::to_string(v.as_integer()) + "`";
        case Value::Kind::Float: return "floating point `" + float_for_message(v.as_double()) + "`";
        case Value::Kind::String:
            // The replaced character is not shown, because the string stands for no real text.
            if (v.ill_formed()) return "string with a lone surrogate escape";
            return "string " + debug_quoted(v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

std::string at(std::string_view message, Position pos) {
    std::string out(message);
    if (pos.known()) out += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return out;
}

Err invalid_type(const Value& got, std::string_view expected) {
    // invalid_type is for a value of the wrong kind, and invalid_value for the right kind out of
    // range. Both place the error at the value's own position.
    return Err(at("invalid type: " + unexpected(got) + ", expected " + std::string(expected), got.pos()));
}

Err invalid_value(const Value& got, std::string_view expected) {
    return Err(at("invalid value: " + unexpected(got) + ", expected " + std::string(expected), got.pos()));
}

Err invalid_length(std::size_t len, std::string_view expected, Position pos) {
    return Err(at("invalid length " + std::to_string(len) + ", expected " + std::string(expected), pos));
}

Err missing_field(std::string_view name, Position pos) {
    return Err(at("missing field `" + std::string(name) + "`", pos));
}

Err duplicate_field(std::string_view name, Position pos) {
    return Err(at("duplicate field `" + std::string(name) + "`", pos));
}

// ---------------------------------------------------------------------------------------------
// Readers

Result<std::string> read_string(const Value& v) {
    if (!v.is_string() || v.ill_formed()) return invalid_type(v, "a string");
    return v.as_string();
}

Result<bool> read_bool(const Value& v) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    return v.as_bool();
}

namespace {
template <class U>
Result<U> read_unsigned(const Value& v, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::Unsigned:
            // A number too large for U gives an invalid value: 5000000000 read as u32 gives
            // "invalid value: integer `5000000000`, expected u32".
            if (v.as_unsigned() > std::numeric_limits<U>::max()) return invalid_value(v, name);
            return static_cast<U>(v.as_unsigned());
        // Negative integers are of the right kind but out of range, so -1 gives an invalid value.
        // Floats such as 1.0 and all other kinds give an invalid type.
        case Value::Kind::Integer: return invalid_value(v, name);
        default: return invalid_type(v, name);
    }
}
}  // namespace

Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::int64_t> read_i64(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Integer: return v.as_integer();
        case Value::Kind::Unsigned:
            // Unsigned values above the largest i64 are refused, and the rest convert without
            // loss.
            if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return invalid_value(v, "i64");
            return static_cast<std::int64_t>(v.as_unsigned());
        default: return invalid_type(v, "i64");
    }
}

Status Record::run(const Value& v) const {
    // A container kept empty by a tolerant parse fails here at its own position, rather than
    // passing as empty.
    if ((v.is_object() || v.is_array()) && v.ill_formed()) return Err(at("recursion limit exceeded", v.pos()));
    if (v.is_object()) {
        std::vector<bool> seen(entries_.size(), false);
        // Members in the order they were written, so the first failure in the text is reported.
        for (const Member& m : v.members()) {
            const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == m.key; });
            // Members with no matching entry are ignored. A second member for the same entry fails
            // at the second name's position.
            if (it == entries_.end()) continue;
            const auto i = static_cast<std::size_t>(it - entries_.begin());
            if (seen[i]) return duplicate_field(m.key, m.key_pos);
            seen[i] = true;
            if (Status s = it->assign(m.value); !s) return s;
        }
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (seen[i]) continue;
            // An entry absent from the object uses its when_absent default, or fails with a
            // missing field at the object's position.
            if (!entries_[i].when_absent) return missing_field(entries_[i].key, v.pos());
            entries_[i].when_absent();
        }
        return {};
    }
    if (v.is_array()) {
        const auto& items = v.items();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            // In array form, entries take items by position. A missing trailing item uses its
            // default only when default_in_array allows it. For three entries and two items
            // without that default, the result is "invalid length 2, expected struct X with 3
            // elements".
            if (i < items.size()) {
                if (Status s = entries_[i].assign(items[i]); !s) return s;
            } else if (entries_[i].default_in_array) {
                entries_[i].when_absent();
            } else {
                return invalid_length(items.size(),
                                      "struct " + name_ + " with " + std::to_string(entries_.size()) + " elements", v.pos());
            }
        }
        if (items.size() > entries_.size()) {
            const Value& extra = items[entries_.size()];
            // Surplus items fail at the position of the first one when positions were kept.
            if (extra.pos().known()) return Err(at("trailing characters", extra.pos()));
            return invalid_length(items.size(), "fewer elements in array");
        }
        return {};
    }
    return invalid_type(v, "struct " + name_);
}

// ---------------------------------------------------------------------------------------------
// Writing

void append_quoted(std::string& out, std::string_view raw) {
    // Invalid UTF-8 is first converted by unicode::to_valid_utf8, and the repaired copy is what
    // gets written.
    const std::string repaired = unicode::is_valid_utf8(raw) ? std::string() : unicode::to_valid_utf8(raw);
    const std::string_view text = repaired.empty() ? raw : std::string_view(repaired);
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Characters that need no escape go in one piece (data URLs are tens of megabytes).
        const std::size_t start = i;
        while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != '"' && text[i] != '\\') ++i;
        out.append(text, start, i - start);
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i++]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out += '"';
}

void Writer::newline_and_indent(std::size_t depth) {
    out_ += '\n';
    // Two spaces for each open container.
    out_.append(depth * 2, ' ');
}

void Writer::before_value() {
    // A value right after a key needs no separator, and a top-level value needs none either.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    if (top.has_items) out_ += ',';
    top.has_items = true;
    // Indented output puts each item on its own line at the depth of the open containers.
    if (indented_) newline_and_indent(stack_.size());
}

Writer& Writer::key(std::string_view name) {
    // Requires an open object on the stack. The key takes the comma and the line, so the value
    // that follows adds neither.
    Frame& top = stack_.back();
    if (top.has_items) out_ += ',';
    top.has_items = true;
    if (indented_) newline_and_indent(stack_.size());
    append_quoted(out_, name);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({true, false});
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, false});
    return *this;
}

Writer& Writer::end_object() {
    const bool had = stack_.back().has_items;
    stack_.pop_back();
    // An empty container stays "{}" or "[]" on one line. A filled one closes on a new line at the
    // parent's depth, so {"a":1} indented becomes "{", then "  \"a\": 1", then "}".
    if (indented_ && had) newline_and_indent(stack_.size());
    out_ += '}';
    return *this;
}

Writer& Writer::end_array() {
    const bool had = stack_.back().has_items;
    stack_.pop_back();
    if (indented_ && had) newline_and_indent(stack_.size());
    out_ += ']';
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    append_quoted(out_, text);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::uint64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::value(std::int64_t n) {
    before_value();
    out_ += std::to_string(n);
    return *this;
}

Writer& Writer::value(double d) {
    // JSON has no NaN or infinity, so non-finite numbers are written as null.
    if (!std::isfinite(d)) return null();
    before_value();
    append_float(out_, d);
    return *this;
}

Writer& Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return null();
        case Value::Kind::Bool: return value(v.as_bool());
        case Value::Kind::Unsigned: return value(v.as_unsigned());
        case Value::Kind::Integer: return value(v.as_integer());
        case Value::Kind::Float: return value(v.as_double());
        case Value::Kind::String: return value(std::string_view(v.as_string()));
        case Value::Kind::Array:
            begin_array();
            // Recurses through the tree, writing members in their stored order, duplicates
            // included.
            for (const Value& item : v.items()) value(item);
            return end_array();
        case Value::Kind::Object:
            begin_object();
            for (const Member& m : v.members()) member(m.key, m.value);
            return end_object();
    }
    return *this;
}

}  // namespace vk::json
