/*
 * Turns UTF-16 text from Windows into UTF-8 strings and looks up system error messages, which pass
 * through the same conversion before their trailing punctuation is cut.
 */
#include "platform/windows_text_windows.h"

#include <windows.h>

#include <climits>

namespace platform {

std::string utf8_from_wide(const wchar_t *text, std::size_t length)
{
    // The API counts in int, so a longer text gives an empty result instead of a wrapped length.
    if (!text || length == 0 || length > std::size_t(INT_MAX))
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string gets exactly the text's bytes.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string result(std::size_t(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, int(length), result.data(), bytes, nullptr, nullptr);
    return result;
}

std::string utf8_from_wide(const std::wstring &text) { return utf8_from_wide(text.data(), text.size()); }

std::optional<std::string> system_message(unsigned long code)
{
    wchar_t *message = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its LocalAlloc'd
    // buffer where the buffer would go; that pointer is what LocalFree takes.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(code), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message)
        text = utf8_from_wide(message, length);
    if (message)
        ::LocalFree(message);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                             text.back() == '\t' || text.back() == '.'))
        text.pop_back();
    // A message of nothing but trimmed characters counts as no message.
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace platform
