#pragma once
// Arguments of the printf-like SQL forms (executeQueryWithFormat, executeUpdateWithFormat) and the
// extraction that turns a format into SQL with "?" parameters and an argument array.
//
// Unlike C varargs, every argument keeps its C++ kind, so a placeholder given an argument of the
// wrong kind (a text for %d, a number for %s, too few arguments) is reported instead of being read
// as garbage. Placeholders:
//   %@  any value (an absent one - std::nullopt, an empty optional, nullptr - writes NULL into the SQL)
//   %c  an integer, as a one-character text          %s  a C text (nullptr binds NULL)
//   %d %D %i  int    %u %U  unsigned int             %hi short  %hu unsigned short
//   %qi %lld  long long   %qu %llu  unsigned long long   %ld long  %lu unsigned long
//   %f  double       %g  double narrowed to float    %%  one "%"
// An integer that does not fit the placeholder's C type is refused rather than cut.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/foundation/value.h"

namespace sqdb {

class SQFormatArgument {
  public:
    enum class Kind { Integer, Unsigned, Real, Text, Object, Absent };

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return int_; }
    std::uint64_t unsignedInteger() const { return uint_; }
    double real() const { return real_; }
    // For Text: false for a null C text.
    bool hasText() const { return hasText_; }
    const std::string& text() const { return text_; }
    const platform::Value& object() const { return object_; }

    template <class T>
    static SQFormatArgument from(T&& value) {
        using D = std::remove_cvref_t<T>;
        SQFormatArgument a;
        if constexpr (std::is_same_v<D, bool>) {
            a.kind_ = Kind::Integer;
            a.int_ = value ? 1 : 0;
            a.object_ = platform::Value(static_cast<bool>(value));
        } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            a.kind_ = Kind::Integer;
            a.int_ = static_cast<std::int64_t>(value);
            a.object_ = platform::Value(a.int_);
        } else if constexpr (std::is_integral_v<D>) {
            a.kind_ = Kind::Unsigned;
            a.uint_ = static_cast<std::uint64_t>(value);
            a.object_ = platform::Value(a.uint_);
        } else if constexpr (std::is_floating_point_v<D>) {
            a.kind_ = Kind::Real;
            a.real_ = static_cast<double>(value);
            a.object_ = platform::Value(a.real_);
        } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
            a.kind_ = Kind::Absent;
        } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
            a.kind_ = Kind::Text;
            a.hasText_ = value != nullptr;
            if (value) a.text_ = value;
            a.object_ = a.hasText_ ? platform::Value(a.text_) : platform::Value();
        } else if constexpr (std::is_array_v<D> &&
                             std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
            return from(static_cast<const char*>(value));
        } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
            a.kind_ = Kind::Text;
            a.hasText_ = true;
            a.text_ = std::string(value);
            a.object_ = platform::Value(a.text_);
        } else if constexpr (std::is_same_v<D, std::optional<platform::Value>>) {
            if (value) {
                a.kind_ = Kind::Object;
                a.object_ = *value;
            } else {
                a.kind_ = Kind::Absent;
            }
        } else {
            static_assert(std::is_constructible_v<platform::Value, T>,
                          "a format argument must be a number, a C text, a std::string or a platform::Value");
            a.kind_ = Kind::Object;
            a.object_ = platform::Value(std::forward<T>(value));
        }
        return a;
    }

  private:
    Kind kind_ = Kind::Absent;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double real_ = 0;
    bool hasText_ = false;
    std::string text_;
    platform::Value object_;
};

// Walks `format`, appending the SQL (placeholders that take an argument become "?") to `sql` and
// the taken arguments to `arguments`. False, with `problem` set, when an argument is missing or of
// a kind its placeholder cannot take. Arguments beyond what the format uses are not read.
bool extractFormatSQL(std::string_view format, std::span<const SQFormatArgument> args, std::string& sql,
                      platform::ValueArray& arguments, std::string* problem = nullptr,
                      std::size_t* argumentsUsed = nullptr);

}  // namespace sqdb
