/*
 * parse turns text into Value trees that keep member order, duplicate members and line/column
 * positions; positions can be dropped, and a tolerant mode keeps ill-formed parts and marks them.
 * Typed readers and the Record builder map Values onto C++ types and structs, reporting failures
 * in a fixed "message at line L column C" form. Writer and Value::dump produce compact or indented
 * text, and Value also supports in-memory edits and comparison. The tests pin exact texts and
 * positions, so changing any message wording breaks them.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::json {
namespace {

// An input and the exact expected result, either the formatted value or the failure text.
struct TextCase {
    std::string input;
    std::string expected;
};

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JsonParse, KeepsMemberOrderDuplicatesAndPositions) {
    auto v = parse("{\n  \"b\": 1,\n  \"a\": [true, null],\n  \"b\": \"two\"\n}");
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(v->is_object());
    const auto& m = v->members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "b");
    EXPECT_EQ(m[1].key, "a");
    EXPECT_EQ(m[2].key, "b");
    EXPECT_EQ(v->pos(), (Position{1, 1}));
    EXPECT_EQ(m[0].key_pos, (Position{2, 3}));
    EXPECT_EQ(m[0].value.pos(), (Position{2, 8}));
    EXPECT_EQ(m[1].value.items()[1].pos(), (Position{3, 15}));
    EXPECT_EQ(m[2].value.pos(), (Position{4, 8}));
    // A lookup finds the last of duplicate members, as a generic map keeps it.
    EXPECT_EQ(v->find("b")->as_string(), "two");
    // A missing key gives nullptr rather than an error.
    EXPECT_EQ(v->find("missing"), nullptr);
}

// Positions::Drop leaves every position unknown, for the root, for keys and for nested values
// alike.
TEST(JsonParse, PositionsCanBeDropped) {
    auto v = parse("[1, {\"a\": 2}]", Positions::Drop);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->pos().known());
    EXPECT_FALSE(v->items()[1].members()[0].key_pos.known());
    EXPECT_FALSE(v->items()[1].members()[0].value.pos().known());
}

// A non-negative whole number is Unsigned and a negative one is Integer. A fraction or exponent
// makes Float, and so do "-0" and any value past the largest 64-bit unsigned.
TEST(JsonParse, NumberKinds) {
    auto v = parse("[0, 7, -7, 1.5, 1e3, -0, 18446744073709551615, 18446744073709551616]").value();
    const auto& i = v.items();
    EXPECT_EQ(i[0].kind(), Value::Kind::Unsigned);
    EXPECT_EQ(i[1].as_unsigned(), 7u);
    EXPECT_EQ(i[2].kind(), Value::Kind::Integer);
    EXPECT_EQ(i[2].as_integer(), -7);
    EXPECT_EQ(i[3].kind(), Value::Kind::Float);
    EXPECT_EQ(i[4].kind(), Value::Kind::Float);
    EXPECT_EQ(i[5].kind(), Value::Kind::Float);  // "-0" is no whole number
    EXPECT_EQ(i[6].as_unsigned(), 18446744073709551615u);
    EXPECT_EQ(i[7].kind(), Value::Kind::Float);  // beyond 64 bits
}

// For end-of-input errors the column is the last character read, so 0 for empty text and 3 after
// three spaces. For trailing characters it is the first extra character, as with the "2" of "1 2"
// at column 3. A leading byte-order mark is not skipped; it counts as an unexpected character.
TEST(JsonParse, FailureTexts) {
    const std::vector<TextCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\": [1,", "EOF while parsing a list at line 1 column 9"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n  x", "trailing characters at line 2 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\" 1}", "syntax error while parsing object separator - unexpected number literal; expected ':' at line 1 column 6"},
        {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
        {"{\"a\":1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 8"},
        {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.expected) << c.input;
    }
}

// Strings reject invalid UTF-8 bytes, a raw newline and an escaped lone high surrogate. An escaped
// surrogate pair joins into one UTF-8 character.
TEST(JsonParse, RefusesInvalidUtf8AndRawControlCharactersInTexts) {
    EXPECT_FALSE(parse("[\"\xff\"]"));
    EXPECT_FALSE(parse("[\"a\nb\"]"));
    EXPECT_FALSE(parse("[\"\\ud800\"]"));
    EXPECT_EQ(parse("\"\\u00e9\\ud83d\\ude00\"").value().as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

// 128 nested arrays parse and 129 fail, with the column of the 129th bracket.
TEST(JsonParse, NestingIsLimitedTo128Levels) {
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse(ok));
    auto deep = parse(std::string(129, '[') + std::string(129, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
}

// A literal with its NUL bytes kept.
template <std::size_t N>
std::string with_nuls(const char (&text)[N]) {
    // N - 1 drops only the literal's terminating NUL; building from a plain char pointer would
    // stop at the first embedded NUL.
    return std::string(text, N - 1);
}

// A NUL after a complete value counts as trailing characters at its column. A NUL where a value or
// whitespace is expected has its own text.
TEST(JsonParse, ANulByteIsACharacterLikeAnyOther) {
    const std::vector<TextCase> cases = {
        {with_nuls("{}\0"), "trailing characters at line 1 column 3"},
        {with_nuls("{\"a\":1}\0garbage"), "trailing characters at line 1 column 8"},
        {with_nuls("{}\n \0"), "trailing characters at line 2 column 2"},
        {with_nuls("[1]  \0\0"), "trailing characters at line 1 column 6"},
        {with_nuls("\0{}"), "unexpected NUL character at line 1 column 1"},
        {with_nuls("[1,\0 2]"), "unexpected NUL character at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        ASSERT_FALSE(r) << c.expected;
        EXPECT_EQ(r.error(), c.expected);
    }
    // A raw NUL inside a string is refused like any raw control character.
    EXPECT_FALSE(parse(with_nuls("[\"a\0b\"]")));
    // A NUL written as an escape is a character of the text.
    EXPECT_EQ(parse("\"a\\u0000b\"").value().as_string(), with_nuls("a\0b"));
}

TEST(JsonParse, ATolerantParseMarksLoneSurrogatesAndValuesTooDeep) {
    struct Case {
        std::string input;
        std::vector<bool> ill_formed;  // of the array's elements
    } cases[] = {
        {R"(["\ud800", "a\udc00b", "\ud83d\ude00", "\ud800\u0041", "\\ud800", "\ud800\ud800\udc00"])",
         {true, true, false, true, false, true}},
        {R"(["x", "\u00e9", "\"\ud800"])", {false, false, true}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse(c.input)) << c.input;  // strict: the whole text fails
        auto v = parse(c.input, Positions::Keep, Tolerance::Tolerant);
        ASSERT_TRUE(v) << c.input << ": " << v.error();
        ASSERT_EQ(v->items().size(), c.ill_formed.size());
        for (std::size_t i = 0; i < c.ill_formed.size(); ++i)
            EXPECT_EQ(v->items()[i].ill_formed(), c.ill_formed[i]) << c.input << " #" << i;
    }
    // as_string gives the text with a replacement for the lone surrogate, but read_string refuses
    // the marked value; unmarked neighbours read normally.
    auto v = parse(R"({"id": "a\ud800b", "ok": "\ud83d\ude00", "n": 5})", Positions::Drop, Tolerance::Tolerant).value();
    EXPECT_EQ(v.find("id")->as_string(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(read_string(*v.find("id")).error(), "invalid type: string with a lone surrogate escape, expected a string");
    EXPECT_EQ(read_string(*v.find("ok")).value(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(read_u32(*v.find("n")).value(), 5u);

    // Beyond 128 levels a container is kept empty and marked; its neighbours read on.
    const std::string deep = "{\"deep\": " + std::string(300, '[') + "\"x\", {\"k\": 1}" + std::string(300, ']') +
                             ", \"after\": \"text\"}";
    EXPECT_FALSE(parse(deep));
    auto t = parse(deep, Positions::Drop, Tolerance::Tolerant);
    ASSERT_TRUE(t) << t.error();
    const Value* level = t->find("deep");
    // The "deep" array counts as level 1. Following first elements down, the container at level
    // 128 is the one kept empty and marked.
    std::size_t depth = 1;
    while (level->is_array() && !level->items().empty()) {
        EXPECT_FALSE(level->ill_formed());
        level = &level->items().front();
        ++depth;
    }
    EXPECT_EQ(depth, 128u);
    EXPECT_TRUE(level->ill_formed());
    // Reading the outer array as a string reports its type; only reading the marked level reports
    // the depth.
    EXPECT_EQ(read_string(*t->find("deep")).error(), "invalid type: sequence, expected a string");
    EXPECT_EQ(read_list(*level, read_string).error(), "recursion limit exceeded");
    EXPECT_EQ(read_string(*t->find("after")).value(), "text");
    // Text after the value still fails.
    EXPECT_FALSE(parse(with_nuls("[\"\\ud800\"]\0"), Positions::Drop, Tolerance::Tolerant));
}

// ---------------------------------------------------------------------------------------------
// Plain readers

TEST(JsonRead, UnsignedNumbers) {
    // A number of the right kind but out of range is an "invalid value". Any other kind is an
    // "invalid type", with floats shown with ".0", so 1e3 appears as 1000.0. The column is where
    // the value starts, which is 2 for " \"5\"".
    const std::vector<TextCase> u32 = {
        {"0", "0"},
        {"4294967295", "4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
        {"2.0", "invalid type: floating point `2.0`, expected u32 at line 1 column 1"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
        {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 1"},
        {" \"5\"", "invalid type: string \"5\", expected u32 at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected u32 at line 1 column 1"},
        {"null", "invalid type: null, expected u32 at line 1 column 1"},
        {"[]", "invalid type: sequence, expected u32 at line 1 column 1"},
        {"{}", "invalid type: map, expected u32 at line 1 column 1"},
    };
    for (const auto& c : u32) {
        auto r = read_u32(parse(c.input).value());
        // Success and failure are both turned into text so one expected string covers either.
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected) << c.input;
    }
    // 2^64 was parsed as a Float, so the u64 reader reports a floating point rather than an
    // overflow.
    const std::vector<TextCase> u64 = {
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 1"},
        {"-5", "invalid value: integer `-5`, expected u64 at line 1 column 1"},
    };
    for (const auto& c : u64) {
        auto r = read_u64(parse(c.input).value());
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected) << c.input;
    }
}

TEST(JsonRead, TextsAndBooleans) {
    // Values built in memory carry no position, so their failure texts have no " at line" suffix.
    EXPECT_EQ(read_string(Value("x")).value(), "x");
    EXPECT_EQ(read_string(Value(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_string(Value(-5)).error(), "invalid type: integer `-5`, expected a string");
    EXPECT_EQ(read_string(Value(nullptr)).error(), "invalid type: null, expected a string");
    EXPECT_EQ(read_bool(Value("true")).error(), "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(read_bool(Value(false)).value(), false);
    // Texts in failure texts are quoted and escaped like Rust's Debug form.
    EXPECT_EQ(unexpected(Value("a\"b\\c\n\x01")), "string \"a\\\"b\\\\c\\n\\u{1}\"");
}

// read_list applies the element reader to each item in turn. A bad element makes the whole list
// fail at that element's position, so the 1 is reported at column 7.
TEST(JsonRead, ListsAndOptions) {
    auto v = parse("[\"a\", \"b\"]").value();
    EXPECT_EQ(read_list(v, read_string).value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read_list(Value(nullptr), read_string).error(), "invalid type: null, expected a sequence");
    EXPECT_EQ(read_list(parse("[\"a\", 1]").value(), read_string).error(),
              "invalid type: integer `1`, expected a string at line 1 column 7");
    // read_optional maps null to nullopt and passes any other value to the inner reader.
    EXPECT_EQ(read_optional(Value(nullptr), read_string).value(), std::nullopt);
    EXPECT_EQ(read_optional(Value("x"), read_string).value(), std::optional<std::string>("x"));
}

// ---------------------------------------------------------------------------------------------
// Records

struct Sample {
    // The fields' registration order in read_sample sets the element order of the positional form.
    std::string name;
    std::optional<std::string> note;
    std::uint32_t size = 0;
    bool flag = false;
    std::optional<std::string> extra;
};

// name is required, note optional, size and flag defaulted to 7 and true, and extra defaults to
// none. Those defaults differ from the fields' initial values, so a test can see that a default
// was applied; r.read accepts either an object or an array.
Result<Sample> read_sample(const Value& v) {
    Sample s;
    Record r("Sample");
    r.required("name", s.name).optional("note", s.note).defaulted("size", s.size, 7u).defaulted("flag", s.flag, true);
    r.defaulted_none("extra", s.extra);
    return r.read(v, s);
}

// Renders a Sample as name|note|size|flag|extra, with "-" for an absent optional, or returns the
// failure text, so each case fits one string.
std::string describe(const Result<Sample>& r) {
    if (!r) return r.error();
    return r->name + "|" + r->note.value_or("-") + "|" + std::to_string(r->size) + "|" + (r->flag ? "T" : "F") + "|" +
           r->extra.value_or("-");
}

// In the positional form, ["a", null] passes while ["a"] fails: note is optional but not
// defaulted, so it cannot be left off. A sixth element fails at its own column, 28. For {"size":
// -1, "name": 5}, size comes first in the text, so its failure at column 10 is the one reported.
TEST(JsonRecord, ObjectAndPositionalForms) {
    const std::vector<TextCase> cases = {
        // Object form: any order, unknown members skipped, defaults for missing members.
        {R"({"name": "a"})", "a|-|7|T|-"},
        {R"({"size": 3, "zzz": [1, {}], "note": "n", "name": "a", "flag": false, "extra": "e"})", "a|n|3|F|e"},
        {R"({"name": "a", "note": null, "extra": null})", "a|-|7|T|-"},
        // Positional form: in member order; members with defaults may be left off at the end.
        {R"(["a", null])", "a|-|7|T|-"},
        {R"(["a", "n", 1, false, "e"])", "a|n|1|F|e"},
        // Failures.
        {R"({"note": "n"})", "missing field `name` at line 1 column 1"},
        {"{\"name\": \"a\",\n \"name\": \"b\"}", "duplicate field `name` at line 2 column 2"},
        {R"({"name": "a", "size": "3"})", "invalid type: string \"3\", expected u32 at line 1 column 23"},
        {R"({"name": null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"size": -1, "name": 5})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 1"},
        {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 1"},
        {R"(["a", null, 1, true, null, 9])", "trailing characters at line 1 column 28"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 1"},
        {R"(null)", "invalid type: null, expected struct Sample at line 1 column 1"},
        {R"(4)", "invalid type: integer `4`, expected struct Sample at line 1 column 1"},
    };
    // read_text parses with positions kept and then applies the reader.
    for (const auto& c : cases) EXPECT_EQ(describe(read_text(c.input, read_sample)), c.expected) << c.input;
}

TEST(JsonRecord, WithoutPositionsTheTextsHaveNone) {
    const std::vector<TextCase> cases = {
        {R"({"note": "n"})", "missing field `name`"},
        {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
        {R"({"name": 1})", "invalid type: integer `1`, expected a string"},
        {R"(["a", null, 1, true, null, 9])", "invalid length 6, expected fewer elements in array"},
    };
    // Without positions, a too-long array is reported as "invalid length 6, expected fewer
    // elements" instead of trailing characters at a column.
    for (const auto& c : cases)
        EXPECT_EQ(describe(read_sample(parse(c.input, Positions::Drop).value())), c.expected) << c.input;
}

TEST(JsonRecord, FirstFailureInTextOrderWins) {
    // A wrong type before the duplicate is reported, not the duplicate.
    EXPECT_EQ(describe(read_text(R"({"size": 1.5, "name": "a", "name": "b"})", read_sample)),
              "invalid type: floating point `1.5`, expected u32 at line 1 column 10");
}

// A defaulted member given a function calls it only when the member is missing; calls counts the
// invocations.
TEST(JsonRecord, DefaultFunctionRunsOnlyWhenMissing) {
    int calls = 0;
    auto read = [&](const Value& v) {
        std::uint32_t n = 0;
        Record r("Counter");
        r.defaulted("n", n, [&] { ++calls; return 42u; });
        return r.read(v, n);
    };
    EXPECT_EQ(read(parse("{\"n\": 1}").value()).value(), 1u);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(read(parse("{}").value()).value(), 42u);
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, CompactAndIndentedLayouts) {
    // member with an empty optional writes null; key followed by begin_array or begin_object nests
    // a container under that key.
    auto write = [](Writer& w) {
        w.begin_object()
            .member("a", 1)
            .member("b", std::optional<std::string>())
            .key("list")
            .begin_array()
            .value("x")
            .begin_object()
            .member("k", true)
            .end_object()
            .end_array()
            .key("empty")
            .begin_array()
            .end_array()
            .key("none")
            .begin_object()
            .end_object()
            .end_object();
    };
    // The compact layout has no spaces at all.
    EXPECT_EQ(written(write), R"({"a":1,"b":null,"list":["x",{"k":true}],"empty":[],"none":{}})");
    // The indented layout uses two spaces per level and ": " after keys, but empty containers stay
    // as [] and {}.
    EXPECT_EQ(written(write, true), "{\n"
                                    "  \"a\": 1,\n"
                                    "  \"b\": null,\n"
                                    "  \"list\": [\n"
                                    "    \"x\",\n"
                                    "    {\n"
                                    "      \"k\": true\n"
                                    "    }\n"
                                    "  ],\n"
                                    "  \"empty\": [],\n"
                                    "  \"none\": {}\n"
                                    "}");
}

TEST(JsonWrite, TextEscapes) {
    const std::vector<TextCase> cases = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Привет ✓", "\"Привет ✓\""},
        {"bad\xff\xfe" "end", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD" "end\""},
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(c.input).dump(), c.expected) << c.input;
}

// Floats always carry a decimal point or an exponent, as in 100.0 and 1e16, so they read back as
// Float; the sign of -0.0 is kept.
TEST(JsonWrite, Numbers) {
    EXPECT_EQ(Value(0).dump(), "0");
    EXPECT_EQ(Value(-12).dump(), "-12");
    EXPECT_EQ(Value(std::uint64_t(18446744073709551615u)).dump(), "18446744073709551615");
    EXPECT_EQ(Value(1.5).dump(), "1.5");
    EXPECT_EQ(Value(100.0).dump(), "100.0");
    EXPECT_EQ(Value(1e16).dump(), "1e16");
    EXPECT_EQ(Value(1.5e-7).dump(), "1.5e-7");
    EXPECT_EQ(Value(0.0001).dump(), "0.0001");
    EXPECT_EQ(Value(-0.0).dump(), "-0.0");
    // Infinity has no JSON form and is written as null.
    EXPECT_EQ(Value(1.0 / 0.0).dump(), "null");
}

// Because order and duplicates survive parsing, a compact input is reproduced byte for byte.
TEST(JsonWrite, RoundTripKeepsOrderAndDuplicates) {
    const std::string text = R"({"z":1,"a":[true,false,null,"s",-3,2.5],"z":{"y":{}}})";
    EXPECT_EQ(parse(text).value().dump(), text);
}

// ---------------------------------------------------------------------------------------------
// Values built in memory

TEST(JsonValue, SetReplacesOrAppends) {
    // set on a default Value makes it an object; an existing key is replaced in place and a new
    // key is appended.
    Value v;
    v.set("a", 1);
    v.set("b", "x");
    v.set("a", 2);
    EXPECT_EQ(v.dump(), R"({"a":2,"b":"x"})");
    // With duplicates, set writes into the first occurrence and removes the later ones.
    Value dup = parse(R"({"k":1,"m":0,"k":2})").value();
    dup.set("k", 3);
    EXPECT_EQ(dup.dump(), R"({"k":3,"m":0})");
    Value list;
    list.push_back(1);
    // push_back returns the element it added, so a chained push_back fills the inner array.
    list.push_back(Value::array()).push_back("inner");  // answers the element it added
    EXPECT_EQ(list.dump(), R"([1,["inner"]])");
}

// Keys sort bytewise, so "B" comes before "a"; nested objects are sorted too, and of duplicates
// only the last is kept.
TEST(JsonValue, SortMembersKeepsTheLastOfDuplicates) {
    Value v = parse(R"({"b":1,"a":{"d":1,"c":2},"b":2,"B":0})").value();
    v.sort_members();
    EXPECT_EQ(v.dump(), R"({"B":0,"a":{"c":2,"d":1},"b":2})");
}

// Equality compares structure and ignores positions. Unsigned 1 and Float 1.0 differ, and so do
// the same members in a different order.
TEST(JsonValue, EqualityIgnoresPositions) {
    EXPECT_EQ(parse("{\"a\":[1]}").value(), parse("{\n \"a\" : [ 1 ] }").value());
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(parse(R"({"a":1,"b":2})").value(), parse(R"({"b":2,"a":1})").value());
}

}  // namespace
}  // namespace vk::json
