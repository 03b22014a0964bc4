#pragma once

// The settings stream: the byte format of the settings file, a sequence of
// one-byte opcodes run by a small stack machine. No widgets and no files here,
// so tests and the fuzzer drive the codec directly.

#include "settings/preferences.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The exact bytes the program writes for a record.
QByteArray write_settings_stream(const Preferences &preferences);

// Reads a stream; empty with error filled (a short description) when the stream
// is not a valid settings record. Never reads outside data and never allocates
// more than a small multiple of data's size, whatever the bytes claim.
std::optional<Preferences> read_settings_stream(QByteArrayView data, QString *error = nullptr);
