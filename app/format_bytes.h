#pragma once

#include <QString>
#include <cstdint>

// "1.5 KB": 1024-based units, one decimal place rounded half to even on the
// exact quotient, unit chosen on the unrounded count, always a full stop.
QString format_bytes(std::uint64_t n);
