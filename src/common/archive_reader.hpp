// The libarchive reader as the project holds it: owned, and with an error text that is
// always a text (libarchive may have none to give).
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct archive;

namespace baydock::common {

struct ArchiveReadFree {
    void operator()(struct archive* reader) const;
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadFree>;

// A new reader, or null when libarchive cannot allocate one.
ArchiveReader new_archive_reader();

// libarchive's description of the reader's last error as UTF-8 (ill-formed bytes
// replaced), or `fallback` when it gives none.
std::string archive_error_text(struct archive* reader, std::string_view fallback = "unknown error");

}  // namespace baydock::common
