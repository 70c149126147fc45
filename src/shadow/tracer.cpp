// shadow/tracer: the trace lines and fault texts of the tracer's reading policy.
#include "shadow/tracer.hpp"

#include <charconv>
#include <concepts>

#include "utils/floats.hpp"

namespace zorbel::shadow {
namespace {

/// A tag as the header line shows it after its decimal form: "0x" and upper-case digits.
struct Hex {
    // Wrapping the byte in its own type picks the hexadecimal `put`; a bare `uint8_t` prints in
    // decimal. The header line uses both forms of the same tag.
    uint8_t byte;
};

/// Level 1 has no indentation, so its lines start in the first column.
constexpr uint32_t kFirstColumn = 1;

// One overload per kind of piece a line is made of.
void put(std::string& line, std::string_view text) { line += text; }
void put(std::string& line, const char* text) { line += text; }

// `uint8_t` is `unsigned char`, not `char`, so tags and cache indexes pass the constraint and
// print as numbers: tag 20 gives "20".
template <std::integral Int>
requires(!std::same_as<Int, bool> && !std::same_as<Int, char>) void put(std::string& line, Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold any 64-bit integer
    line.append(digits, static_cast<size_t>(end - digits));
}

void put(std::string& line, double value) {
    char text[kFloatTextCapacity];
    line.append(text, format_float(value, text));
}

void put(std::string& line, Hex hex) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    line += "0x";
    // Codes below 16 show one digit: 11 becomes 0xB, 31 becomes 0x1F.
    if (hex.byte >= 16) line += kDigits[hex.byte >> 4];
    line += kDigits[hex.byte & 15];
}

// The fold over the comma operator appends the pieces left to right, each through its own `put`
// overload. The result has no line break; Tracer adds one where it is needed.
template <class... Pieces>
std::string compose(const Pieces&... pieces) {
    std::string text;
    (put(text, pieces), ...);
    return text;
}

// The views refer to string literals, so they stay valid without an owner. The switch has no
// default, which lets compilers warn when a Note is added without its sentence.
std::string_view note_text(Note note) {
    switch (note) {
        case Note::NoneParsed: return "None object parsed.";
        case Note::TrueParsed: return "Boolean True parsed.";
        case Note::FalseParsed: return "Boolean False parsed.";
        case Note::FloatZeroParsed: return "Float zero 0.0 parsed.";
        case Note::EmptyStringParsed: return "Empty string '' parsed.";
        case Note::EmptyListParsed: return "Empty list [] parsed.";
        case Note::EmptyTupleParsed: return "Empty tuple (,) parsed.";
        case Note::EmptySetParsed: return "Empty set parsed.";
        case Note::EmptyDictParsed: return "Empty dict parsed.";
        case Note::IntZeroParsed: return "Integer zero 0 parsed.";
        case Note::EmptyBytesParsed: return "Empty bytes b'' parsed.";
        case Note::OptimizedIntFound: return "Optimized int tag found, attempting to parse it";
        case Note::PositiveIntFound: return "Positive integer tag found, attempting to parse it";
        case Note::NegativeIntFound: return "Negative integer tag found, attempting to parse it";
        case Note::FloatFound: return "Float tag found, attempting to parse it";
        case Note::OptimizedFloatFound: return "Optimized float tag found, attempting to parse it";
        case Note::StringFound: return "String tag found, attempting to parse it";
        case Note::BytesFound: return "Bytes tag found, attempting to parse it";
        case Note::ListFound: return "List tag found, attempting to parse it";
        case Note::TupleFound: return "Tuple tag found, attempting to parse it";
        case Note::SetFound: return "Set tag found, attempting to parse it";
        case Note::DictFound: return "Dict tag found, attempting to parse it";
        case Note::CompressedStringFound: return "It is compressed string, so decompress it...";
        case Note::DateTimeNaiveFound:
            return "Datetime without timezone tag found. A float (timestamp) is now expected.";
        case Note::DateTimeOffsetFound: return "Datetime with offset tag found. A float (timestamp) is now expected.";
        case Note::DateTimeIanaFound: return "Datetime with IANA tag found. A float (timestamp) is now expected.";
    }
    return {};
}

// Words of the cache lines: the capitalised name opens the announcement and request lines.
std::string_view cache_title(CacheKind kind) {
    return kind == CacheKind::Int ? "Integer" : kind == CacheKind::Float ? "Float" : "String";
}

// Lists and sets share one reader and one wording; tuples and dicts have their own.
std::string_view container_name(Container kind) {
    switch (kind) {
        case Container::List: return "List";
        case Container::Set: return "Set";
        case Container::Tuple: return "Tuple";
        case Container::Dict: return "Dict";
    }
    return {};
}

// The word of the size and element lines, lower case for tuples and dicts.
std::string_view element_word(Container kind) {
    switch (kind) {
        case Container::Tuple: return "tuple";
        case Container::Dict: return "dict";
        default: return container_name(kind);
    }
}

// Decodes one UTF-8 sequence at the front of `text` (which is valid UTF-8); returns its length.
size_t utf8_at(std::string_view text, size_t i, char32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0x41 is one byte, 0xE2 starts three. A stray continuation
    // byte such as 0x80 would count as the lead of two, which is why the input has to be valid
    // UTF-8.
    size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is taken as one raw byte, so the loop below does
    // not read past the view.
    if (i + n > text.size()) n = 1;
    cp = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
    // Each continuation byte adds six bits. For E2 80 83 the lead leaves 0x02, then comes 0x80,
    // then 0x2003, which `is_white_space` accepts.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return n;
}

// The code points with Unicode's White_Space property. Python's `str.strip` also removes U+001C to
// U+001F, which stay here; the zero-width space U+200B is not in the set either.
bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// The result is a view into `text` and owns nothing, so the caller must keep the original alive.
// Inner white space stays: for " a b " the first loop stops at 1, the second leaves `end` at 4,
// and "a b" is returned.
std::string_view trim_white_space(std::string_view text) noexcept {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        const size_t n = utf8_at(text, begin, cp);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    // Scan forward once more, remembering where the last non-white character ends.
    size_t end = begin;
    // Going forward avoids finding character borders from the back, where one character may span
    // several bytes. Text of white space alone leaves `begin` at the size, so this loop does not
    // run and the result is empty.
    for (size_t i = begin; i < text.size();) {
        char32_t cp;
        const size_t n = utf8_at(text, i, cp);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

namespace fault_words {

// These functions are shared by Tracer and by the event walk's Recorder, so a change of wording
// reaches both. None ends in a line break; Tracer adds its own and `stop_reason` trims it off
// again.
std::string depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset) {
    return compose("Nesting depth ", level, " exceeded maximum of ", max_depth, " at offset ", offset);
}
std::string no_data(uint64_t offset) { return compose("No data at offset ", offset); }
std::string unknown_tag(uint8_t tag) { return compose("Unknown tag ", tag); }
std::string varint_missing(uint64_t offset) {
    return compose("While parsing var_int - no data to read at offset ", offset);
}
std::string varint_too_long(uint64_t offset) {
    return compose("While parsing var_int - int is too long or data corrupted at offset: ", offset);
}
std::string float_short(uint64_t left, uint64_t offset) {
    return compose("Not enough bytes, need 8, but have only ", left, " bytes left at offset ", offset);
}
std::string string_short(uint64_t n, uint64_t left, uint64_t start) {
    return compose("Not enough bytes, need ", n, ", but have only ", left, " bytes left at offset ", start);
}
// No offset is in this text: the caller passes none, and Recorder places the fault at its cursor
// instead.
std::string string_short_optimized(uint64_t n, uint64_t left) {
    return compose("Not enough bytes, need ", n, ", but have only ", left, " bytes left");
}
std::string cache_no_index(CacheKind kind, uint64_t offset) {
    if (kind == CacheKind::String) return compose("No string cache index at offset ", offset);
    return compose("Expect ", cache_name(kind), " cache index, but nothing to read at offset ", offset);
}
std::string cache_missing(CacheKind kind, uint8_t index) {
    return compose("Unexpected ", cache_name(kind), " cache failure - no data at index ", index);
}
std::string expected_float() { return "Unexpected type while parsing DateTime, expected Float"; }
std::string expected_int() { return "Unexpected type while parsing DateTime, expected Int"; }
std::string expected_string() { return "Unexpected type while parsing DateTimeIana, expected String"; }

}  // namespace fault_words

// Tracer's faults end in a line break and Recorder's do not; trimming makes both walks report the
// same text. A message that is empty or all white space is replaced by the name of the exception
// type, so the reason is not left blank.
std::string stop_reason(const Error& error) {
    const std::string message = error.message();
    const std::string_view trimmed = trim_white_space(message);
    if (!trimmed.empty()) return std::string(trimmed);
    return type_name(reinterpret_cast<PyTypeObject*>(error.type()));
}

// Starts a new line in `line_`, the buffer that the lines share. Levels 0 and 1 both get no tabs;
// the test for 0 keeps the unsigned subtraction from wrapping round to a huge count.
void Tracer::begin(uint32_t level) {
    line_.clear();
    const uint32_t tabs = level == 0 ? 0 : level - 1;
    // Level 3 gets two tabs; past kMaxIndent the indentation stops growing, so deep nesting does
    // not make lines ever longer.
    line_.append(tabs < kMaxIndent ? tabs : kMaxIndent, '\t');
}

// Composes the line in `line_` and hands it to the sink in one append. A piece must not view
// `line_` itself, since `begin` clears it first. The finished line, break included, stays in
// `line_` after the call, and `fault_line` relies on that.
template <class... Pieces>
Status Tracer::write_line(uint32_t level, const Pieces&... pieces) {
    begin(level);
    (put(line_, pieces), ...);
    line_ += '\n';
    return sink_.append(line_.data(), line_.size());
}

// For faults found by the dispatcher: the text becomes a trace line of its own and also the
// returned error, so the driver's closing [ERROR] line repeats it. If the sink fails, its error is
// returned in place of the fault.
Error Tracer::fault_line(std::string_view text) {
    if (auto written = write_line(kFirstColumn, text); !written) return std::move(written).error();
    return Error(PyExc_ValueError, line_);
}

// For faults inside a value: nothing is written here. The text first shows in the driver's [ERROR]
// line, which drops the added break through `stop_reason`.
Error Tracer::fault(std::string text) {
    text += '\n';
    return Error(PyExc_ValueError, std::move(text));
}

// Dispatcher.

Error Tracer::depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset) {
    return fault_line(fault_words::depth_exceeded(level, max_depth, offset));
}

Error Tracer::no_data(uint64_t offset) { return fault_line(fault_words::no_data(offset)); }

// Headers start in the first column at any depth; the level is part of the text. Tag 20 reads
// "[Tag 20 / 0x14]".
Status Tracer::header(uint32_t level, uint64_t offset, uint8_t tag) {
    return write_line(kFirstColumn, "-------------- [Offset ", offset, "] [Tag ", tag, " / ", Hex{tag},
                      "] [Nesting level ", level, "]---------------");
}

Error Tracer::unknown_tag(uint8_t tag) { return fault_line(fault_words::unknown_tag(tag)); }

Status Tracer::note(uint32_t level, Note note) { return write_line(level, note_text(note)); }

Status Tracer::int_parsed(uint32_t level, int64_t value) { return write_line(level, "Integer=", value, " parsed"); }

// Shows the magnitude as stored, without a sign: -5 under the negative tag reads "Integer=5".
// Recorder negates the same argument to get the value.
Status Tracer::int_pushed(uint32_t level, uint64_t magnitude) {
    return write_line(level, "Integer=", magnitude, " parsed, pushing to cache");
}

Status Tracer::float_pushed(uint32_t level, double value) {
    return write_line(level, "Float=", value, " parsed, pushing to cache");
}

Status Tracer::string_pushed(uint32_t level, size_t length) {
    return write_line(level, "String with len=", length, " parsed, pushing to cache");
}

Status Tracer::bytes_parsed(uint32_t level, size_t length) {
    return write_line(level, "Bytes with len=", length, " parsed");
}

// Varint reader.

Status Tracer::varint_start(uint32_t level, uint64_t pos) {
    return write_line(level, "Parsing of a var_int started at offset ", pos);
}

Status Tracer::varint_byte(uint32_t level, uint64_t pos) { return write_line(level, "Var_int parsing, offset ", pos); }

Status Tracer::varint_done(uint32_t level, uint64_t value, size_t count) {
    return write_line(level, "Var_int parsed ", value, ", ", count, " bytes read");
}

Error Tracer::varint_missing(uint64_t offset) { return fault(fault_words::varint_missing(offset)); }

Error Tracer::varint_too_long(uint64_t offset) { return fault(fault_words::varint_too_long(offset)); }

// 8-byte float reader.

Status Tracer::float_start(uint32_t level, uint64_t pos) {
    return write_line(level, "Parsing of an 8-byte float started at offset ", pos);
}

Error Tracer::float_short(uint64_t left, uint64_t offset) { return fault(fault_words::float_short(left, offset)); }

Status Tracer::float_read(uint32_t level, double value) {
    return write_line(level, "An 8-byte float (", value, ") parsed; 8 bytes read");
}

// Optimized float reader.

Status Tracer::optimized_float_start(uint32_t level, uint64_t pos) {
    return write_line(level, "Parsing of an optimized float started; expecting an int at offset ", pos);
}

Status Tracer::optimized_float_done(uint32_t level, uint8_t tag, uint64_t m, double value) {
    // Tag 20 shows the varint itself, not its float conversion (which may round); tags 31-36
    // show the magnitude without its sign.
    if (tag == 20) return write_line(level, "Positive float without decimals parsed: ", m);
    if (tag < 30) return write_line(level, "Positive float parsed: ", value);
    if (tag == 30) return write_line(level, "Negative float without decimals parsed: ", value);
    // The sentence already says negative, so the sign is flipped: -1.25 shows as 1.25. Tag 30
    // above keeps its minus sign.
    return write_line(level, "Negative float parsed: ", -value);
}

// String reader.

Status Tracer::string_start(uint32_t level, uint64_t pos) {
    return write_line(level, "Parsing of a string started at offset ", pos);
}

Status Tracer::string_size_expected(uint32_t level, uint64_t pos) {
    return write_line(level, "Expected integer (string size) at offset ", pos);
}

Status Tracer::string_size(uint32_t level, uint64_t n) { return write_line(level, "Expected string size: ", n); }

Status Tracer::string_optimized(uint32_t level, uint64_t n) {
    return write_line(level, "It is an optimized string, no need to parse its size; expected string size is ", n);
}

Error Tracer::string_short(uint64_t n, uint64_t left, uint64_t start) {
    return fault(fault_words::string_short(n, left, start));
}

Error Tracer::string_short_optimized(uint64_t n, uint64_t left) {
    return fault(fault_words::string_short_optimized(n, left));
}

// Bytes reader.

Status Tracer::bytes_size_expected(uint32_t level, uint64_t pos) {
    return write_line(level, "Expect bytes size, parse int at ", pos);
}

Status Tracer::bytes_size(uint32_t level, uint64_t n) { return write_line(level, "Bytes block expect size ", n); }

// Bytes borrow the string's wording, as Recorder does, so both walks give one text for both kinds.
Error Tracer::bytes_short(uint64_t n, uint64_t left, uint64_t start) { return string_short(n, left, start); }

// Cached-value readers.

Status Tracer::cache_start(uint32_t level, CacheKind kind, uint64_t pos) {
    return write_line(level, cache_title(kind), " cache tag found; expecting a 1-byte cache index at offset ", pos);
}

Error Tracer::cache_no_index(CacheKind kind, uint64_t offset) {
    return fault(fault_words::cache_no_index(kind, offset));
}

Status Tracer::cache_requested(uint32_t level, CacheKind kind, uint8_t index) {
    return write_line(level, cache_title(kind), " cache requested index ", index);
}

// Cached ints are shown signed, unlike the magnitude in `int_pushed`: a cached -5 reads
// "value=-5".
Status Tracer::cache_int(uint32_t level, uint8_t index, int64_t value) {
    return write_line(level, "Retrieved from integer cache: index=", index, ", value=", value);
}

Status Tracer::cache_float(uint32_t level, uint8_t index, double value) {
    return write_line(level, "Retrieved from float cache: index=", index, ", value=", value);
}

// The text goes in whole and unescaped, so one that holds line breaks spreads over several lines
// of the trace. It must be valid UTF-8, because `explains` turns the entire trace into a `str`.
Status Tracer::cache_string(uint32_t level, uint8_t index, std::string_view text) {
    return write_line(level, "Retrieved from string cache: index=", index, ", value='", text, "'");
}

Error Tracer::cache_missing(CacheKind kind, uint8_t index) { return fault(fault_words::cache_missing(kind, index)); }

// Container readers.

Status Tracer::container_size_expected(uint32_t level, Container kind, uint64_t pos) {
    return write_line(level, "Expect ", element_word(kind), " size, parse int at ", pos);
}

Status Tracer::container_optimized(uint32_t level, Container kind) {
    // Only lists and tuples have folded sizes.
    return write_line(level, kind == Container::Tuple ? "It is optimized tuple, no need to parse its size"
                                                      : "It is an optimized list, no need to parse its size");
}

// `n` counts pairs for a dict, so three pairs read "Dict expects 3 elements(pairs)"; Recorder
// doubles the same number to count values.
Status Tracer::container_expects(uint32_t level, Container kind, uint64_t n) {
    return write_line(level, container_name(kind), " expects ", n,
                      kind == Container::Dict ? " elements(pairs)" : " elements");
}

// The dict sentence announces pair `k`, while the other reports an element as done, so each
// wording has to match the moment at which the reader calls the hook.
Status Tracer::container_element(uint32_t level, Container kind, uint64_t k) {
    if (kind == Container::Dict) return write_line(level, "Start parsing ", k, " element (pair) for dict");
    return write_line(level, "Processed ", element_word(kind), " element ", k);
}

Status Tracer::container_done(uint32_t level, Container kind, uint64_t n) {
    return write_line(level, container_name(kind), " with ", n,
                      kind == Container::Dict ? " elements (pairs) fully parsed" : " elements fully parsed");
}

// Datetime readers.

Error Tracer::expected_float() { return fault(fault_words::expected_float()); }
// The datetime texts name no offset. Recorder places the same faults at the tag of the part whose
// type is wrong.
Error Tracer::expected_int() { return fault(fault_words::expected_int()); }
Error Tracer::expected_string() { return fault(fault_words::expected_string()); }

Status Tracer::datetime_naive_done(uint32_t level, double ts) {
    return write_line(level, "Datetime without timezone (timestamp=", ts, ") parsed");
}

Status Tracer::timestamp_then_int(uint32_t level, double ts) {
    return write_line(level, "Timestamp=", ts, " parsed. An integer (offset) is now expected.");
}

Status Tracer::datetime_offset_done(uint32_t level, double ts, int64_t offset) {
    return write_line(level, "Datetime with offset (timestamp=", ts, ", offset=", offset, ") parsed");
}

Status Tracer::timestamp_then_string(uint32_t level, double ts) {
    return write_line(level, "Timestamp=", ts, " parsed. A string (IANA) is now expected.");
}

// `key` is copied between the quotes as read, under the same UTF-8 rule as cached strings.
Status Tracer::datetime_iana_done(uint32_t level, double ts, std::string_view key) {
    return write_line(level, "Datetime with IANA (timestamp=", ts, ", IANA='", key, "') parsed");
}

}  // namespace zorbel::shadow
