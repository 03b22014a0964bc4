#pragma once

// Texts from the Windows API as UTF-8, the encoding of every text the
// platform facilities hand over.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

std::string utf8_from_wide(const wchar_t *text, std::size_t length);
std::string utf8_from_wide(const std::wstring &text);

// The system's message for an error code (Win32, Winsock or HRESULT) in the
// user's default language, without trailing line breaks, blanks and full
// stops; empty when the system has no text for it.
std::optional<std::string> system_message(unsigned long code);

} // namespace platform
