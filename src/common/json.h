#pragma once
// The launcher's JSON toolkit: a parser that keeps member order, duplicate members and each
// value's position; record readers whose failure texts read like serde's ("missing field `x`",
// "invalid type: string \"5\", expected u32 at line 3 column 17"); and a writer for the compact
// and the two-space indented forms, which writes members in the order it is given them.
//
// Reading a record:
//
//     Result<Skin> read_skin(const json::Value& v) {
//         Skin s;
//         json::Record r("Skin");
//         r.required("model", s.model).optional("file", s.file);
//         return r.read(v, s);
//     }
//
// Writing one:
//
//     void write_skin(const Skin& s, json::Writer& w) {
//         w.begin_object().member("model", s.model).member("file", s.file).end_object();
//     }
//     std::string text = json::written([&](json::Writer& w) { write_skin(s, w); });
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vk::json {

// Where a value begins in the parsed text: 1-based line, 1-based byte column. Line 0 means the
// value has no position (built by code, or its positions were dropped).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

struct Member;

class Value {
public:
    // Numbers keep the form they were read in: Unsigned for 0 and above, Integer for negative
    // whole numbers, Float for anything written with a fraction or an exponent (and for "-0").
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object };

    // Every constructor and the copy, move and destruction are defined below, once Member is
    // complete: they build or destroy the members, and some compilers need the whole type for
    // that even where the standard library allows an incomplete one.
    Value() = default;
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();
    Value(std::nullptr_t);
    Value(bool b);
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I n) {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                kind_ = Kind::Integer, int_ = n;
                return;
            }
        }
        kind_ = Kind::Unsigned, uint_ = static_cast<std::uint64_t>(n);
    }
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    static Value array(std::vector<Value> items = {});
    static Value object();
    static Value object(std::vector<Member> members);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Unsigned || kind_ == Kind::Integer || kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // The payload of the matching kind (a default value for another kind).
    bool as_bool() const { return kind_ == Kind::Bool && bool_; }
    std::uint64_t as_unsigned() const { return kind_ == Kind::Unsigned ? uint_ : 0; }
    std::int64_t as_integer() const { return kind_ == Kind::Integer ? int_ : 0; }
    double as_double() const;  // any number as a double; 0 for other kinds
    const std::string& as_string() const { return string_; }
    std::string& as_string() { return string_; }

    // Elements of an array, members of an object (in their order, duplicates kept).
    const std::vector<Value>& items() const { return items_; }
    std::vector<Value>& items() { return items_; }
    const std::vector<Member>& members() const { return members_; }
    std::vector<Member>& members() { return members_; }

    // The value of the last member named `key` (the one a generic map would keep); null when
    // there is none or this is not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Object: replaces the value of the members named `key` (dropping all but the first) or
    // appends the member. A null value first becomes an empty object.
    Value& set(std::string_view key, Value v);
    // Array: appends. A null value first becomes an empty array.
    Value& push_back(Value v);

    Position pos() const { return pos_; }
    void set_pos(Position p) { pos_ = p; }
    // A value that a tolerant parse kept although it is no proper JSON value of ours: a string
    // that held a lone surrogate escape (kept with U+FFFD in its place), or a container nested
    // beyond the depth limit (kept empty). Readers refuse it.
    bool ill_formed() const { return ill_formed_; }
    void mark_ill_formed() { ill_formed_ = true; }
    // Drops the positions of this value and everything inside it, so readers report failures
    // without " at line … column …" (the form of failures found in a value built in memory).
    void forget_positions();
    // Sorts the members of every object by name in byte order, keeping only the last of
    // duplicate members: the shape of a generic JSON map.
    void sort_members();

    // Compact or indented JSON text of this value.
    std::string dump(bool indented = false) const;

    // Same kind and content; positions do not count. Numbers of different kinds differ.
    bool operator==(const Value& other) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    bool ill_formed_ = false;
    std::uint64_t uint_ = 0;
    std::int64_t int_ = 0;
    double float_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position pos_;
};

struct Member {
    std::string key;
    Value value;
    Position key_pos;  // where the member's name begins
    bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
inline Value::Value(double d) : kind_(Kind::Float), float_(d) {}
inline Value::Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
inline Value::Value(std::string_view s) : kind_(Kind::String), string_(s) {}
inline Value::Value(const char* s) : kind_(Kind::String), string_(s) {}

// ---------------------------------------------------------------------------------------------
// Parsing

enum class Positions { Keep, Drop };

// Strict: a lone surrogate escape or nesting beyond the limit fails the whole text.
// Tolerant: both are kept as values marked ill_formed(), so a reader of one member can name the
// member that holds them while the others read normally (the page's command arguments, which
// JSON.stringify writes with lone surrogates as escapes and to any depth).
enum class Tolerance { Strict, Tolerant };

// Parses one JSON value. JSON white space may surround it; anything else after it (a NUL byte
// included) fails with "trailing characters". Failure texts carry " at line {} column {}": "EOF
// while parsing an object at line 3 column 1", "trailing characters at line 1 column 4",
// "recursion limit exceeded …" (more than 128 nested lists and objects), and the parser's own
// wording for other syntax errors. A byte order mark is refused. With Positions::Drop the
// values carry none.
Result<Value> parse(std::string_view text, Positions positions = Positions::Keep,
                    Tolerance tolerance = Tolerance::Strict);

// ---------------------------------------------------------------------------------------------
// Failure texts (serde's wording)

// How a value is named in a type mismatch: `string "abc"`, `integer `5``, `floating point
// `1.5``, `boolean `true``, `null`, `sequence`, `map`; `string with a lone surrogate escape`
// for such a string.
std::string unexpected(const Value& v);
// `message` followed by " at line {} column {}" when `pos` is known.
std::string at(std::string_view message, Position pos);

// "invalid type: {unexpected}, expected {expected}" at the value's position.
Err invalid_type(const Value& got, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" at the value's position.
Err invalid_value(const Value& got, std::string_view expected);
// "invalid length {len}, expected {expected}".
Err invalid_length(std::size_t len, std::string_view expected, Position pos = {});
Err missing_field(std::string_view name, Position pos = {});
Err duplicate_field(std::string_view name, Position pos = {});

// ---------------------------------------------------------------------------------------------
// Readers of plain values

Result<std::string> read_string(const Value& v);  // expected "a string"
Result<bool> read_bool(const Value& v);           // expected "a boolean"
// Whole numbers only: a fraction or exponent is an invalid type ("floating point `1.5`"), a
// negative or too large number an invalid value ("integer `-1`", expected "u32").
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::int64_t> read_i64(const Value& v);

// A reader of T: any callable `Result<T>(const Value&)`.
template <class F>
using ReadResult = std::invoke_result_t<F, const Value&>;
template <class F>
using ReadType = std::remove_cvref_t<decltype(std::declval<ReadResult<F>>().value())>;

// null gives none; anything else is read by `read`.
template <class F>
Result<std::optional<ReadType<F>>> read_optional(const Value& v, F read) {
    if (v.is_null()) return std::optional<ReadType<F>>();
    auto r = read(v);
    if (!r) return Err(r.error());
    return std::optional<ReadType<F>>(std::move(r).value());
}

// A JSON array whose every element `read` reads (expected "a sequence").
template <class F>
Result<std::vector<ReadType<F>>> read_list(const Value& v, F read) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    if (v.ill_formed()) return Err(at("recursion limit exceeded", v.pos()));  // kept empty
    std::vector<ReadType<F>> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
        auto r = read(item);
        if (!r) return Err(r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}
// `read_list` as a reader, for record members that are lists of records.
template <class F>
auto list_of(F read) {
    return [read](const Value& v) { return read_list(v, read); };
}

// The reader a Record member uses when none is given, by the member's type.
template <class T>
struct DefaultReader;
template <>
struct DefaultReader<std::string> {
    Result<std::string> operator()(const Value& v) const { return read_string(v); }
};
template <>
struct DefaultReader<bool> {
    Result<bool> operator()(const Value& v) const { return read_bool(v); }
};
template <>
struct DefaultReader<std::uint32_t> {
    Result<std::uint32_t> operator()(const Value& v) const { return read_u32(v); }
};
template <>
struct DefaultReader<std::uint64_t> {
    Result<std::uint64_t> operator()(const Value& v) const { return read_u64(v); }
};
template <>
struct DefaultReader<std::int64_t> {
    Result<std::int64_t> operator()(const Value& v) const { return read_i64(v); }
};
template <>
struct DefaultReader<Value> {
    Result<Value> operator()(const Value& v) const { return v; }
};
template <class T>
struct DefaultReader<std::vector<T>> {
    Result<std::vector<T>> operator()(const Value& v) const { return read_list(v, DefaultReader<T>{}); }
};

// Reads a record in its object form (members by exact name in any order; other names skipped;
// a member given twice fails) or its positional form (an array of the members' values in
// declared order; an array longer than the record fails). Members are declared in record order:
//
//   required(key, out)           missing → "missing field `key`"
//   optional(key, out)           std::optional member: null or missing → none; in the
//                                positional form it must still be present
//   defaulted(key, out, d)       missing (in either form) → d, or d() when d is callable
//
// Each takes an optional reader for the member's type (for `optional`, for the type inside);
// without one, DefaultReader of the member's type is used. The record's texts name it
// "struct {name}", and "struct {name} with {n} elements" for a positional form that is short.
class Record {
public:
    explicit Record(std::string name) : name_(std::move(name)) {}

    template <class T, class F = DefaultReader<T>>
    Record& required(std::string key, T& out, F reader = {}) {
        entries_.push_back({std::move(key), assign_to(out, std::move(reader)), nullptr, false});
        return *this;
    }

    template <class T, class F = DefaultReader<T>>
    Record& optional(std::string key, std::optional<T>& out, F reader = {}) {
        auto assign = [&out, reader = std::move(reader)](const Value& v) -> Status {
            auto r = read_optional(v, reader);
            if (!r) return Err(r.error());
            out = std::move(r).value();
            return {};
        };
        entries_.push_back({std::move(key), std::move(assign), [&out] { out.reset(); }, false});
        return *this;
    }

    template <class T, class D, class F = DefaultReader<T>>
    Record& defaulted(std::string key, T& out, D dflt, F reader = {}) {
        std::function<void()> fill;
        if constexpr (std::is_invocable_v<D>) {
            fill = [&out, dflt = std::move(dflt)] { out = dflt(); };
        } else {
            fill = [&out, dflt = T(std::move(dflt))] { out = dflt; };
        }
        entries_.push_back({std::move(key), assign_to(out, std::move(reader)), std::move(fill), true});
        return *this;
    }

    // An std::optional member with a default of none in both forms.
    template <class T, class F = DefaultReader<T>>
    Record& defaulted_none(std::string key, std::optional<T>& out, F reader = {}) {
        optional(std::move(key), out, std::move(reader));
        entries_.back().default_in_array = true;
        return *this;
    }

    // Reads `v` into the members' targets; fails with the first failure met.
    Status run(const Value& v) const;

    // run(), then answers `record` (whose members the targets are).
    template <class T>
    Result<T> read(const Value& v, T& record) const {
        Status s = run(v);
        if (!s) return Err(s.error());
        return std::move(record);
    }

private:
    struct Entry {
        std::string key;
        std::function<Status(const Value&)> assign;
        std::function<void()> when_absent;  // null: the member is required
        bool default_in_array;              // when_absent also serves a short positional form
    };

    template <class T, class F>
    static std::function<Status(const Value&)> assign_to(T& out, F reader) {
        return [&out, reader = std::move(reader)](const Value& v) -> Status {
            auto r = reader(v);
            if (!r) return Err(r.error());
            out = std::move(r).value();
            return {};
        };
    }

    std::string name_;
    std::vector<Entry> entries_;
};

// Parses `text` and reads it with `read`; the parser's failure or the reader's.
template <class F>
ReadResult<F> read_text(std::string_view text, F read) {
    auto v = parse(text);
    if (!v) return Err(v.error());
    return read(*v);
}

// ---------------------------------------------------------------------------------------------
// Writing

// Appends JSON to a text buffer. Compact: no white space at all. Indented: every member and
// element on a line of its own, two spaces per level, ": " after names, closing brackets on a
// line of their own at the opening line's indentation, "[]" and "{}" for empty ones, no final
// line feed. Texts escape '"', '\\' and control characters (\n \r \t \b \f, others \u00XX);
// other characters are written unchanged in UTF-8, and bytes that are not UTF-8 as U+FFFD.
class Writer {
public:
    explicit Writer(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& null();
    Writer& value(std::string_view text);
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(bool b);
    Writer& value(std::uint64_t n);
    Writer& value(std::int64_t n);
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Writer& value(I n) {
        if constexpr (std::is_signed_v<I>)
            return value(static_cast<std::int64_t>(n));
        else
            return value(static_cast<std::uint64_t>(n));
    }
    Writer& value(double d);  // non-finite numbers are written as null
    Writer& value(const Value& v);
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

    // key(name) then the value.
    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    // key(name) then write(v, *this): a nested record; none writes null.
    template <class T, class F>
    Writer& member(std::string_view name, const T& v, F write) {
        key(name);
        write(v, *this);
        return *this;
    }
    template <class T, class F>
    Writer& member(std::string_view name, const std::optional<T>& v, F write) {
        key(name);
        if (v)
            write(*v, *this);
        else
            null();
        return *this;
    }
    // key(name) then an array of the elements, each by write(element, *this).
    template <class List, class F>
    Writer& list(std::string_view name, const List& elements, F write) {
        key(name);
        begin_array();
        for (const auto& e : elements) write(e, *this);
        return end_array();
    }

    bool indented() const { return indented_; }

private:
    struct Frame {
        bool object;
        bool has_items;
    };
    void before_value();
    void newline_and_indent(std::size_t depth);

    std::string& out_;
    bool indented_;
    bool after_key_ = false;
    std::vector<Frame> stack_;
};

// The text that `write(writer)` writes into a fresh buffer.
template <class F>
std::string written(F&& write, bool indented = false) {
    std::string out;
    Writer w(out, indented);
    write(w);
    return out;
}

// Appends `text` as a JSON string (with its quotation marks) by the Writer's escaping rules.
void append_quoted(std::string& out, std::string_view text);

}  // namespace vk::json
