/*
 * Turns a printf-like format into SQL with "?" marks and a list of values to bind, so that
 * arguments are not pasted into the SQL text. extractFormatSQL scans the format once, one
 * character at a time with a memory of the previous one, and maps each placeholder to a Want.
 * convert then checks the next argument against that Want and produces the value to bind.
 * Arguments are taken strictly from left to right, and the first missing or unsuitable one ends
 * the scan with a message built from wantName.
 */
#include "sqdb/sq_format.h"

#include <climits>
#include <cstdio>
#include <limits>

namespace sqdb {

namespace {

// What a placeholder asks for, separate from its spelling: %d, %D and %i are all Int, and %qi and
// %lld are both LongLong.
enum class Want {
    Object,
    Char,
    CText,
    Int,
    UInt,
    Short,
    UShort,
    Long,
    ULong,
    LongLong,
    ULongLong,
    Double,
    Float
};

// Used only in problem messages. One spelling stands for each kind, so a fault at %qi is reported
// as %lld.
const char* wantName(Want w) {
    switch (w) {
        case Want::Object:
            return "%@ (a value)";
        case Want::Char:
            return "%c (an integer)";
        case Want::CText:
            return "%s (a text)";
        case Want::Int:
            return "%d (an int)";
        case Want::UInt:
            return "%u (an unsigned int)";
        case Want::Short:
            return "%hi (a short)";
        case Want::UShort:
            return "%hu (an unsigned short)";
        case Want::Long:
            return "%ld (a long)";
        case Want::ULong:
            return "%lu (an unsigned long)";
        case Want::LongLong:
            return "%lld (a long long)";
        case Want::ULongLong:
            return "%llu (an unsigned long long)";
        case Want::Double:
            return "%f (a double)";
        case Want::Float:
            return "%g (a float)";
    }
    return "?";
}

// Whether an integer argument fits [lo, hi].
bool fits(const SQFormatArgument& a, long double lo, long double hi) {
    // Signed and unsigned arguments are brought to one type before comparing, so a negative value
    // is not wrapped: -1 for %u is tested against 0 and refused instead of becoming 4294967295.
    // Call this only for the two integer kinds.
    long double v = a.kind() == SQFormatArgument::Kind::Integer
                        ? static_cast<long double>(a.integer())
                        : static_cast<long double>(a.unsignedInteger());
    return v >= lo && v <= hi;
}

template <class T>
bool fitsType(const SQFormatArgument& a) {
    return fits(a, static_cast<long double>(std::numeric_limits<T>::min()),
                static_cast<long double>(std::numeric_limits<T>::max()));
}

// Converts one argument for its placeholder; false when the kinds do not go together.
// `absent` is set for a %@ whose object is absent.
bool convert(Want want, const SQFormatArgument& a, platform::Value& out, bool& absent) {
    using K = SQFormatArgument::Kind;
    absent = false;
    bool isInteger = a.kind() == K::Integer || a.kind() == K::Unsigned;
    switch (want) {
        case Want::Object:
            // An absent object succeeds without setting out; the caller must look at absent first.
            // Other kinds are not checked, since %@ takes whatever object() makes of them.
            if (a.kind() == K::Absent) {
                absent = true;
                return true;
            }
            out = a.object();
            return true;
        case Want::Char: {
            // The upper limit is 255 even where char is signed, so a byte may be given either way:
            // 200 and -56 both fit and end as the same char. 256 is refused rather than cut down
            // to 0.
            if (!isInteger || !fits(a, CHAR_MIN < 0 ? -128.0L : 0.0L, 255.0L)) return false;
            char c = static_cast<char>(a.kind() == K::Integer ? a.integer()
                                                              : static_cast<long long>(a.unsignedInteger()));
            // The character is bound as a text of length one, not as a number: 65 gives "A".
            out = platform::Value(std::string(1, c));
            return true;
        }
        case Want::CText:
            if (a.kind() == K::Absent) {
                out = platform::Value();  // a null C text binds NULL
                return true;
            }
            if (a.kind() != K::Text) return false;
            // A text argument can itself hold no text, which is treated like an absent argument:
            // NULL is bound through a "?", with absent left false, unlike the NULL that %@ writes
            // into the SQL.
            out = a.hasText() ? platform::Value(a.text()) : platform::Value();
            return true;
        case Want::Double:
        case Want::Float: {
            // Integers are accepted for %f and %g, but the reverse does not hold: a real number
            // for %d is refused below, so no fraction is lost unnoticed.
            double d;
            if (a.kind() == K::Real) {
                d = a.real();
            } else if (a.kind() == K::Integer) {
                d = static_cast<double>(a.integer());
            } else if (a.kind() == K::Unsigned) {
                d = static_cast<double>(a.unsignedInteger());
            } else {
                return false;
            }
            // %g narrows to float before the value is made, so 0.1 is bound as the nearest float,
            // which differs from the double that %f binds.
            out = want == Want::Float ? platform::Value(static_cast<float>(d)) : platform::Value(d);
            return true;
        }
        default:
            break;
    }
    // Only the integer placeholders get this far. Each checks the range of its own C type, so
    // 40000 is refused for %hi, where short has 16 bits, but accepted for %hu.
    if (!isInteger) return false;
    bool ok = false;
    switch (want) {
        case Want::Int:
            ok = fitsType<int>(a);
            break;
        case Want::UInt:
            ok = fitsType<unsigned>(a);
            break;
        case Want::Short:
            ok = fitsType<short>(a);
            break;
        case Want::UShort:
            ok = fitsType<unsigned short>(a);
            break;
        case Want::Long:
            ok = fitsType<long>(a);
            break;
        case Want::ULong:
            ok = fitsType<unsigned long>(a);
            break;
        case Want::LongLong:
            ok = fitsType<long long>(a);
            break;
        case Want::ULongLong:
            ok = fitsType<unsigned long long>(a);
            break;
        default:
            break;
    }
    if (!ok) return false;
    // Unsigned 64-bit values above the signed range are kept as their two's-complement 64-bit value,
    // which is all SQLite can store.
    out = a.kind() == K::Integer ? platform::Value(a.integer()) : platform::Value(a.unsignedInteger());
    return true;
}

}  // namespace

// Results are appended to sql and arguments without clearing them, so the caller decides what they
// start with. After a failure both keep what was produced up to that point and should not be run
// as a statement.
bool extractFormatSQL(std::string_view format, std::span<const SQFormatArgument> args, std::string& sql,
                      platform::ValueArray& arguments, std::string* problem, std::size_t* argumentsUsed) {
    std::size_t next = 0;
    char last = 0;
    const std::size_t length = format.size();
    // next still points at the argument that failed, so argumentsUsed reports how many were
    // consumed before it, while the messages count from one.
    auto fail = [&](std::string text) {
        if (problem) *problem = std::move(text);
        if (argumentsUsed) *argumentsUsed = next;
        return false;
    };
    for (std::size_t i = 0; i < length; ++i) {
        char current = format[i];
        // The character to copy into the SQL if this turns out not to be a placeholder; 0 means
        // copy nothing.
        char add = current;
        std::optional<Want> want;
        if (last == '%') {
            // Reads as '\0' past the end, so the two-character look-ahead for %lld needs no length
            // checks of its own.
            auto peek = [&](std::size_t at) { return at < length ? format[at] : '\0'; };
            switch (current) {
                case '@':
                    want = Want::Object;
                    break;
                case 'c':
                    want = Want::Char;
                    break;
                case 's':
                    want = Want::CText;
                    break;
                case 'd':
                case 'D':
                case 'i':
                    want = Want::Int;
                    break;
                case 'u':
                case 'U':
                    want = Want::UInt;
                    break;
                case 'h':
                    // The extra step over i makes the loop skip the second letter, which would
                    // otherwise be copied into the SQL. If no known letter follows, want stays
                    // empty and the h is copied as ordinary text.
                    if (peek(i + 1) == 'i')
                        want = Want::Short, ++i;
                    else if (peek(i + 1) == 'u')
                        want = Want::UShort, ++i;
                    break;
                case 'q':
                    if (peek(i + 1) == 'i')
                        want = Want::LongLong, ++i;
                    else if (peek(i + 1) == 'u')
                        want = Want::ULongLong, ++i;
                    break;
                case 'l':
                    if (peek(i + 1) == 'd')
                        want = Want::Long, ++i;
                    else if (peek(i + 1) == 'u')
                        want = Want::ULong, ++i;
                    else if (peek(i + 1) == 'l' && peek(i + 2) == 'd')
                        want = Want::LongLong, i += 2;
                    else if (peek(i + 1) == 'l' && peek(i + 2) == 'u')
                        want = Want::ULongLong, i += 2;
                    break;
                case 'f':
                    want = Want::Double;
                    break;
                case 'g':
                    want = Want::Float;
                    break;
                // An unknown letter is copied without its percent sign, so "%x" gives "x". A
                // percent sign meant for the SQL, as in LIKE, must be doubled: 'a%%' gives 'a%'.
                default:
                    break;
            }
        } else if (current == '%') {
            // The percent sign is held back until the next character shows what it means; one at
            // the very end of the format is dropped. SQL quotes are not recognised, so a
            // placeholder inside them is replaced too.
            add = 0;
        }
        if (want) {
            if (next >= args.size()) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "placeholder %zu, %s, has no argument", next + 1,
                              wantName(*want));
                return fail(buf);
            }
            platform::Value value;
            bool absent = false;
            if (!convert(*want, args[next], value, absent)) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "argument %zu does not suit its placeholder %s", next + 1,
                              wantName(*want));
                return fail(buf);
            }
            // Counted for absent objects too, so argumentsUsed can exceed the number of values
            // added. With an absent object and 5, "a = %@ AND b = %d" becomes "a = NULL AND b = ?"
            // with the single value 5 and two arguments used.
            ++next;
            if (absent) {
                sql += "NULL";
            } else {
                sql += '?';
                arguments.push_back(std::move(value));
            }
        } else if (add != 0) {
            sql += add;
        }
        // "%%" stands for one "%": the second "%" does not start another placeholder.
        last = (last == '%' && current == '%') ? 0 : current;
    }
    // Surplus arguments are not an error here; a caller who wants to refuse them compares this
    // count with the number passed in.
    if (argumentsUsed) *argumentsUsed = next;
    return true;
}

}  // namespace sqdb
