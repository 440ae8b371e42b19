// hx_text: the two text helpers that the keymap library, the co-op module
// and the editor share: printf into a string of any length, and a text cut
// to its room by its middle. Private to this project; never installed.
//
// Defined inline here, not in a source of its own: both libraries compile
// it, and a game that links both static archives must not meet the same
// strong name twice.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

// Lets the compiler check a format against its arguments. (MinGW: the
// printf its headers chose, Microsoft's or its own C99 one.)
#if defined(__MINGW_PRINTF_FORMAT)
#define HX_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define HX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define HX_PRINTF(fmt, args)
#endif

namespace hx_internal {

// printf's whole result, however long.
HX_PRINTF(1, 0) inline std::string formatted_v(const char* fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    const int size = vsnprintf(nullptr, 0, fmt, args);
    std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0) vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

HX_PRINTF(1, 2) inline std::string formatted(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = formatted_v(fmt, args);
    va_end(args);
    return text;
}

// A text cut to its room: `text` whole when it has at most `cells`
// characters, else its two ends with `sign` between them, `cells`
// characters in all (the head the shorter by one where they differ); `at`
// is where the sign begins (npos when uncut).
struct CutText {
    std::string text;
    size_t at;
};

inline CutText cut_middle(std::string_view text, size_t cells, std::string_view sign)
{
    if (text.size() <= cells) return {std::string(text), std::string::npos};
    const size_t kept = cells > sign.size() ? cells - sign.size() : 0;
    const size_t head = kept / 2;
    std::string cut(text.substr(0, head));
    cut += sign;
    cut += text.substr(text.size() - (kept - head));
    return {std::move(cut), head};
}

}  // namespace hx_internal
