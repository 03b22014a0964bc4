// libFuzzer entry for the settings reader. Besides "never crash, never read
// outside the input", it checks that whatever the reader accepts survives a
// write and a second read unchanged, and that the writer is stable on it.

#include "settings/settings_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const std::optional<Preferences> loaded =
        read_settings_stream(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)), &error);
    if (!loaded) {
        if (error.isEmpty())
            std::abort(); // every failure explains itself
        return 0;
    }
    const QByteArray written = write_settings_stream(*loaded);
    const std::optional<Preferences> reloaded = read_settings_stream(written);
    if (!reloaded || !(*reloaded == *loaded))
        std::abort();
    if (write_settings_stream(*reloaded) != written)
        std::abort();
    return 0;
}
