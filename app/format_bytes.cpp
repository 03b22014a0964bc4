#include "app/format_bytes.h"

QString format_bytes(std::uint64_t n)
{
    constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
    if (n < KB)
        return QString::number(n) + QStringLiteral(" B");
    const std::uint64_t unit = n < MB ? KB : n < GB ? MB : GB;
    const char *suffix = n < MB ? " KB" : n < GB ? " MB" : " GB";

    // Integer arithmetic keeps the quotient exact, so ties are real ties (a
    // double would round 1280/1024 correctly but not every 64-bit count).
    const std::uint64_t whole = n / unit;
    const std::uint64_t rest = n % unit;  // < 2^30, so rest * 10 cannot overflow
    std::uint64_t tenths = whole * 10 + (rest * 10) / unit;
    const std::uint64_t remainder = (rest * 10) % unit;
    if (remainder * 2 > unit || (remainder * 2 == unit && tenths % 2 == 1))
        ++tenths;
    return QStringLiteral("%1.%2%3").arg(tenths / 10).arg(tenths % 10).arg(QLatin1String(suffix));
}
