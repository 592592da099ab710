// The page's local storage as WebKit keeps it on disk: one SQLite file for the page's
// origin. A file it cannot read (not a database, or damaged inside) WebKit deletes and
// replaces with an empty one, and the page would start over without a word: the shell
// looks first, keeps the damaged file beside the new one, and tells the page, which
// says so to the person.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace baydock::shell {

// The name WebKit gives the store of the page's origin (ovapp://localhost) inside the
// data folder's "localstorage" folder.
inline constexpr const char* kPageStoreFile = "ovapp_localhost_0.localstorage";

// What was found wrong with the store, as one English sentence for the page: which
// file, why it cannot be read, and where it was kept (the page says that the settings
// start over).
struct StoreDamage {
    std::string text;
};

// Checks the page's store in `localstorage_dir` before WebKit opens it. Nothing when
// there is no store yet or it reads as a sound database (one over its quota included:
// that is the page's to find out). A damaged store, with its -wal and -shm files, is
// moved aside to "<name>.damaged" (replacing an older one), so that WebKit starts a new
// one and the old bytes are not lost. A store that cannot be opened for another reason
// (busy, unreadable) is left alone: WebKit meets the same and the page its refusals.
std::optional<StoreDamage> check_page_store(const std::filesystem::path& localstorage_dir);

}  // namespace baydock::shell
