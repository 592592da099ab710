/*
 * Owns libarchive read handles through a unique_ptr whose deleter calls archive_read_free, and
 * renders a reader's error as UTF-8, or the fallback when reader or text is null.
 */
#include "common/archive_reader.hpp"

#include <archive.h>

#include "common/text.hpp"

namespace baydock::common {

void ArchiveReadFree::operator()(struct archive* reader) const { archive_read_free(reader); }

ArchiveReader new_archive_reader() { return ArchiveReader(archive_read_new()); }

std::string archive_error_text(struct archive* reader, std::string_view fallback) {
    const char* text = reader ? archive_error_string(reader) : nullptr;
    return text ? lossy_utf8(text) : std::string(fallback);
}

}  // namespace baydock::common
