#pragma once

#include <QByteArray>
#include <QString>

// Offset, hex bytes filled to a fixed width, printable ASCII; "(empty packet)"
// for no bytes. Lines joined by a line feed, none after the last.
QString format_hex_dump(const QByteArray &data, int width = 16);
