// The store check: SQLite's own quick check, read-only, before WebKit takes the file.
#include "main/shell/page_store.hpp"

#include <sqlite3.h>

#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace baydock::shell {

namespace fs = std::filesystem;

namespace {

// Why the database at `path` cannot be used as WebKit would use it; nothing when it can,
// or when it failed in a way that is not damage. WebKit counts only "not a database" and
// "corrupt" as damage, and so does this.
std::optional<std::string> damage_of(const fs::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::optional<std::string> damage;
    auto damaged = [](int code) {
        int primary = code & 0xff;
        return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
    };
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_stmt* check = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(3)", -1, &check, nullptr);
        if (rc == SQLITE_OK) {
            // One row "ok" for a sound file, else a row per problem found (the first
            // headed "*** in database main ***"), said here on one line.
            std::string problems;
            while ((rc = sqlite3_step(check)) == SQLITE_ROW) {
                const auto* row = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
                std::string text = row ? row : "";
                if (text == "ok") continue;
                for (std::string_view heading : {"*** in database main ***\n", "*** in database main ***"})
                    if (text.starts_with(heading)) text.erase(0, heading.size());
                for (char& c : text)
                    if (c == '\n') c = ' ';
                problems += (problems.empty() ? "" : "; ") + text;
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
            if (!problems.empty()) damage = problems;
        }
        if (rc != SQLITE_OK && damaged(rc) && !damage) damage = sqlite3_errmsg(db);
        sqlite3_finalize(check);
    } else if (damaged(rc)) {
        damage = sqlite3_errstr(rc);
    }
    sqlite3_close_v2(db);
    return damage;
}

}  // namespace

std::optional<StoreDamage> check_page_store(const fs::path& localstorage_dir) {
    const fs::path store = localstorage_dir / kPageStoreFile;
    std::error_code ec;
    if (!fs::is_regular_file(store, ec)) return std::nullopt;
    auto damage = damage_of(store);
    if (!damage) return std::nullopt;

    const fs::path kept = store.string() + ".damaged";
    std::error_code moved;
    fs::rename(store, kept, moved);
    if (moved) {
        return StoreDamage{
            fmt::format("{} could not be read ({}) and could not be kept aside ({})", store.string(), *damage, moved.message())};
    }
    // The journal files belong to the damaged database: they go with it, and a new store
    // must not take them for its own.
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path part = store.string() + suffix;
        std::error_code ignored;
        if (!fs::exists(part, ignored)) continue;
        fs::rename(part, kept.string() + suffix, ignored);
        if (ignored) fs::remove(part, ignored);
    }
    return StoreDamage{fmt::format("{} could not be read ({}); it was kept as {}", store.string(), *damage, kept.string())};
}

}  // namespace baydock::shell
