#pragma once

// How the property values of a management query arrive (VARIANTs) and how they
// become the plain values of the adapter facility. A property the service
// leaves null, or does not know at all, becomes an empty optional, so one odd
// adapter never fails the whole query.

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {


// CIM text: VT_BSTR.
std::optional<std::string> wmi_string(const VARIANT &value);

// CIM text array: VT_ARRAY | VT_BSTR, element for element; an empty array is an
// empty list, not null. Null elements become empty texts so positions line up
// (an address and its subnet share an index).
std::optional<std::vector<std::string>> wmi_string_array(const VARIANT &value);

// CIM uint32: the service hands it over as VT_I4, so the bits are taken as
// they are (0xFFFFFFFF stays 4294967295). Other integer kinds are accepted too.
std::optional<uint32_t> wmi_uint32(const VARIANT &value);

// CIM boolean: VT_BOOL.
std::optional<bool> wmi_bool(const VARIANT &value);

} // namespace platform
