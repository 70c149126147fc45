// shadow/tracer: the trace lines and fault texts of the tracer's reading policy.
#include "shadow/tracer.hpp"

#include <charconv>

#include "utils/floats.hpp"

namespace zorbel::shadow {
namespace {

template <class Int>
void put(std::string& line, Int value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters hold any 64-bit integer
    line.append(digits, static_cast<size_t>(end - digits));
}

void put_float(std::string& line, double value) {
    char text[kFloatTextCapacity];
    line.append(text, format_float(value, text));
}

void put_hex(std::string& line, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    line += "0x";
    if (byte >= 16) line += kDigits[byte >> 4];
    line += kDigits[byte & 15];
}

Error value_error(std::string message) { return Error(PyExc_ValueError, std::move(message)); }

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
std::string_view cache_name(CacheKind kind) {
    return kind == CacheKind::Int ? "integer" : kind == CacheKind::Float ? "float" : "string";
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

// Decodes one UTF-8 sequence at the front of `text` (which is valid UTF-8); returns its length.
size_t utf8_at(std::string_view text, size_t i, char32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    if (i + n > text.size()) n = 1;
    cp = n == 1 ? b0 : n == 2 ? b0 & 0x1F : n == 3 ? b0 & 0x0F : b0 & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return n;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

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
    for (size_t i = begin; i < text.size();) {
        char32_t cp;
        const size_t n = utf8_at(text, i, cp);
        i += n;
        if (!is_white_space(cp)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::string& Tracer::begin(uint32_t level) {
    line_.clear();
    const uint32_t tabs = level == 0 ? 0 : level - 1;
    line_.append(tabs < kMaxIndent ? tabs : kMaxIndent, '\t');
    return line_;
}

std::string& Tracer::begin() {
    line_.clear();
    return line_;
}

Status Tracer::emit() {
    line_ += '\n';
    return sink_.append(line_.data(), line_.size());
}

Error Tracer::emit_fault() {
    line_ += '\n';
    if (auto appended = sink_.append(line_.data(), line_.size()); !appended) return std::move(appended).error();
    return value_error(line_);
}

// Dispatcher.

Error Tracer::depth_exceeded(uint32_t level, uint32_t max_depth, uint64_t offset) {
    auto& line = begin();
    line += "Nesting depth ";
    put(line, level);
    line += " exceeded maximum of ";
    put(line, max_depth);
    line += " at offset ";
    put(line, offset);
    return emit_fault();
}

Error Tracer::no_data(uint64_t offset) {
    auto& line = begin();
    line += "No data at offset ";
    put(line, offset);
    return emit_fault();
}

Status Tracer::header(uint32_t level, uint64_t offset, uint8_t tag) {
    auto& line = begin();
    line += "-------------- [Offset ";
    put(line, offset);
    line += "] [Tag ";
    put(line, tag);
    line += " / ";
    put_hex(line, tag);
    line += "] [Nesting level ";
    put(line, level);
    line += "]---------------";
    return emit();
}

Error Tracer::unknown_tag(uint8_t tag) {
    auto& line = begin();
    line += "Unknown tag ";
    put(line, tag);
    return emit_fault();
}

Status Tracer::note(uint32_t level, Note note) {
    begin(level) += note_text(note);
    return emit();
}

Status Tracer::int_parsed(uint32_t level, int64_t value) {
    auto& line = begin(level);
    line += "Integer=";
    put(line, value);
    line += " parsed";
    return emit();
}

Status Tracer::int_pushed(uint32_t level, uint64_t magnitude) {
    auto& line = begin(level);
    line += "Integer=";
    put(line, magnitude);
    line += " parsed, pushing to cache";
    return emit();
}

Status Tracer::float_pushed(uint32_t level, double value) {
    auto& line = begin(level);
    line += "Float=";
    put_float(line, value);
    line += " parsed, pushing to cache";
    return emit();
}

Status Tracer::string_pushed(uint32_t level, size_t length) {
    auto& line = begin(level);
    line += "String with len=";
    put(line, length);
    line += " parsed, pushing to cache";
    return emit();
}

Status Tracer::bytes_parsed(uint32_t level, size_t length) {
    auto& line = begin(level);
    line += "Bytes with len=";
    put(line, length);
    line += " parsed";
    return emit();
}

// Varint reader.

Status Tracer::varint_start(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Parsing of a var_int started at offset ";
    put(line, pos);
    return emit();
}

Status Tracer::varint_byte(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Var_int parsing, offset ";
    put(line, pos);
    return emit();
}

Status Tracer::varint_done(uint32_t level, uint64_t value, size_t count) {
    auto& line = begin(level);
    line += "Var_int parsed ";
    put(line, value);
    line += ", ";
    put(line, count);
    line += " bytes read";
    return emit();
}

Error Tracer::varint_missing(uint64_t offset) {
    return value_error("While parsing var_int - no data to read at offset " + std::to_string(offset) + "\n");
}

Error Tracer::varint_too_long(uint64_t offset) {
    return value_error("While parsing var_int - int is too long or data corrupted at offset: " +
                       std::to_string(offset) + "\n");
}

// 8-byte float reader.

Status Tracer::float_start(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Parsing of an 8-byte float started at offset ";
    put(line, pos);
    return emit();
}

Error Tracer::float_short(uint64_t left, uint64_t offset) {
    return value_error("Not enough bytes, need 8, but have only " + std::to_string(left) + " bytes left at offset " +
                       std::to_string(offset) + "\n");
}

Status Tracer::float_read(uint32_t level, double value) {
    auto& line = begin(level);
    line += "An 8-byte float (";
    put_float(line, value);
    line += ") parsed; 8 bytes read";
    return emit();
}

// Optimized float reader.

Status Tracer::optimized_float_start(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Parsing of an optimized float started; expecting an int at offset ";
    put(line, pos);
    return emit();
}

Status Tracer::optimized_float_done(uint32_t level, uint8_t tag, uint64_t m, double value) {
    auto& line = begin(level);
    if (tag == 20) {
        // The varint itself, not its float conversion (which may round).
        line += "Positive float without decimals parsed: ";
        put(line, m);
    } else if (tag < 30) {
        line += "Positive float parsed: ";
        put_float(line, value);
    } else if (tag == 30) {
        line += "Negative float without decimals parsed: ";
        put_float(line, value);
    } else {
        // The magnitude, without its sign.
        line += "Negative float parsed: ";
        put_float(line, -value);
    }
    return emit();
}

// String reader.

Status Tracer::string_start(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Parsing of a string started at offset ";
    put(line, pos);
    return emit();
}

Status Tracer::string_size_expected(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Expected integer (string size) at offset ";
    put(line, pos);
    return emit();
}

Status Tracer::string_size(uint32_t level, uint64_t n) {
    auto& line = begin(level);
    line += "Expected string size: ";
    put(line, n);
    return emit();
}

Status Tracer::string_optimized(uint32_t level, uint64_t n) {
    auto& line = begin(level);
    line += "It is an optimized string, no need to parse its size; expected string size is ";
    put(line, n);
    return emit();
}

Error Tracer::string_short(uint64_t n, uint64_t left, uint64_t start) {
    return value_error("Not enough bytes, need " + std::to_string(n) + ", but have only " + std::to_string(left) +
                       " bytes left at offset " + std::to_string(start) + "\n");
}

Error Tracer::string_short_optimized(uint64_t n, uint64_t left) {
    return value_error("Not enough bytes, need " + std::to_string(n) + ", but have only " + std::to_string(left) +
                       " bytes left\n");
}

// Bytes reader.

Status Tracer::bytes_size_expected(uint32_t level, uint64_t pos) {
    auto& line = begin(level);
    line += "Expect bytes size, parse int at ";
    put(line, pos);
    return emit();
}

Status Tracer::bytes_size(uint32_t level, uint64_t n) {
    auto& line = begin(level);
    line += "Bytes block expect size ";
    put(line, n);
    return emit();
}

Error Tracer::bytes_short(uint64_t n, uint64_t left, uint64_t start) {
    return value_error("Not enough bytes, need " + std::to_string(n) + ", but have only " + std::to_string(left) +
                       " bytes left at offset " + std::to_string(start) + "\n");
}

// Cached-value readers.

Status Tracer::cache_start(uint32_t level, CacheKind kind, uint64_t pos) {
    auto& line = begin(level);
    line += cache_title(kind);
    line += " cache tag found; expecting a 1-byte cache index at offset ";
    put(line, pos);
    return emit();
}

Error Tracer::cache_no_index(CacheKind kind, uint64_t offset) {
    if (kind == CacheKind::String) return value_error("No string cache index at offset " + std::to_string(offset) + "\n");
    return value_error("Expect " + std::string(cache_name(kind)) + " cache index, but nothing to read at offset " +
                       std::to_string(offset) + "\n");
}

Status Tracer::cache_requested(uint32_t level, CacheKind kind, uint8_t index) {
    auto& line = begin(level);
    line += cache_title(kind);
    line += " cache requested index ";
    put(line, index);
    return emit();
}

Status Tracer::cache_int(uint32_t level, uint8_t index, int64_t value) {
    auto& line = begin(level);
    line += "Retrieved from integer cache: index=";
    put(line, index);
    line += ", value=";
    put(line, value);
    return emit();
}

Status Tracer::cache_float(uint32_t level, uint8_t index, double value) {
    auto& line = begin(level);
    line += "Retrieved from float cache: index=";
    put(line, index);
    line += ", value=";
    put_float(line, value);
    return emit();
}

Status Tracer::cache_string(uint32_t level, uint8_t index, std::string_view text) {
    auto& line = begin(level);
    line += "Retrieved from string cache: index=";
    put(line, index);
    line += ", value='";
    line += text;
    line += '\'';
    return emit();
}

Error Tracer::cache_missing(CacheKind kind, uint8_t index) {
    return value_error("Unexpected " + std::string(cache_name(kind)) + " cache failure - no data at index " +
                       std::to_string(index) + "\n");
}

// Container readers.

Status Tracer::container_size_expected(uint32_t level, Container kind, uint64_t pos) {
    auto& line = begin(level);
    switch (kind) {
        case Container::Tuple: line += "Expect tuple size, parse int at "; break;
        case Container::Dict: line += "Expect dict size, parse int at "; break;
        default:
            line += "Expect ";
            line += container_name(kind);
            line += " size, parse int at ";
    }
    put(line, pos);
    return emit();
}

Status Tracer::container_optimized(uint32_t level, Container kind) {
    // Only lists and tuples have folded sizes.
    begin(level) += kind == Container::Tuple ? "It is optimized tuple, no need to parse its size"
                                             : "It is an optimized list, no need to parse its size";
    return emit();
}

Status Tracer::container_expects(uint32_t level, Container kind, uint64_t n) {
    auto& line = begin(level);
    line += container_name(kind);
    line += " expects ";
    put(line, n);
    line += kind == Container::Dict ? " elements(pairs)" : " elements";
    return emit();
}

Status Tracer::container_element(uint32_t level, Container kind, uint64_t k) {
    auto& line = begin(level);
    switch (kind) {
        case Container::Tuple:
            line += "Processed tuple element ";
            put(line, k);
            break;
        case Container::Dict:
            line += "Start parsing ";
            put(line, k);
            line += " element (pair) for dict";
            break;
        default:
            line += "Processed ";
            line += container_name(kind);
            line += " element ";
            put(line, k);
    }
    return emit();
}

Status Tracer::container_done(uint32_t level, Container kind, uint64_t n) {
    auto& line = begin(level);
    line += container_name(kind);
    line += " with ";
    put(line, n);
    line += kind == Container::Dict ? " elements (pairs) fully parsed" : " elements fully parsed";
    return emit();
}

// Datetime readers.

Error Tracer::expected_float() { return value_error("Unexpected type while parsing DateTime, expected Float\n"); }
Error Tracer::expected_int() { return value_error("Unexpected type while parsing DateTime, expected Int\n"); }
Error Tracer::expected_string() {
    return value_error("Unexpected type while parsing DateTimeIana, expected String\n");
}

Status Tracer::datetime_naive_done(uint32_t level, double ts) {
    auto& line = begin(level);
    line += "Datetime without timezone (timestamp=";
    put_float(line, ts);
    line += ") parsed";
    return emit();
}

Status Tracer::timestamp_then_int(uint32_t level, double ts) {
    auto& line = begin(level);
    line += "Timestamp=";
    put_float(line, ts);
    line += " parsed. An integer (offset) is now expected.";
    return emit();
}

Status Tracer::datetime_offset_done(uint32_t level, double ts, int64_t offset) {
    auto& line = begin(level);
    line += "Datetime with offset (timestamp=";
    put_float(line, ts);
    line += ", offset=";
    put(line, offset);
    line += ") parsed";
    return emit();
}

Status Tracer::timestamp_then_string(uint32_t level, double ts) {
    auto& line = begin(level);
    line += "Timestamp=";
    put_float(line, ts);
    line += " parsed. A string (IANA) is now expected.";
    return emit();
}

Status Tracer::datetime_iana_done(uint32_t level, double ts, std::string_view key) {
    auto& line = begin(level);
    line += "Datetime with IANA (timestamp=";
    put_float(line, ts);
    line += ", IANA='";
    line += key;
    line += "') parsed";
    return emit();
}

}  // namespace zorbel::shadow
