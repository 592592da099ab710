// File chunking's name checks and reassembly scripts. The input is the file name, then
// (after a NUL) the chunk size in decimal, then (after another NUL) the file's bytes.
//
// For a name that chunk_file accepts, the shell script must parse (`sh -n`) and hold the
// name only where the shell takes it literally: the script is read word by word as the
// shell reads it, and each place that carries the name must give back exactly the name,
// every byte of it quoted, with no expansion; the grep pattern must match exactly the
// name. The batch script must keep every line under cmd.exe's limit and join exactly the
// parts, in order, before it checks anything. The comment line holds the name as
// written, which is safe while no line break can stand in a name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "main/commands/chunk_file.hpp"

namespace {

using namespace baydock;
using fuzz::expect;

const fuzz::ScratchDir scratch("fuzz-chunk");

// One shell word as the shell reads it: its text after quote removal, and per byte
// whether it stood inside quotes (or behind a backslash) and whether an expansion
// ("$" or "`" not taken literally) produced it.
struct Word {
    std::string text;
    std::vector<bool> quoted;
    bool expands = false;
    bool all_quoted(size_t from, size_t count) const {
        for (size_t i = from; i < from + count && i < quoted.size(); ++i)
            if (!quoted[i]) return false;
        return from + count <= quoted.size();
    }
};

// The words of one line by the POSIX rules for quoting; operators are words of their own.
// Nothing when a quote is left open.
std::optional<std::vector<Word>> shell_words(std::string_view line) {
    std::vector<Word> words;
    std::optional<Word> word;
    auto add = [&](char c, bool quoted) {
        if (!word) word.emplace();
        word->text.push_back(c);
        word->quoted.push_back(quoted);
    };
    auto end_word = [&] {
        if (word) words.push_back(std::move(*word));
        word.reset();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '\\') {
            if (++i >= line.size()) return std::nullopt;
            add(line[i], true);
        } else if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            if (!word) word.emplace();  // '' is an empty word
            for (size_t k = i + 1; k < close; ++k) add(line[k], true);
            i = close;
        } else if (c == '"') {
            if (!word) word.emplace();
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                char d = line[i];
                if (d == '"') break;
                if (d == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
                    add(line[++i], true);
                } else {
                    if (d == '$' || d == '`') word->expands = true;
                    add(d, true);
                }
            }
        } else if (std::string_view("|&;<>()").find(c) != std::string_view::npos) {
            end_word();
            add(c, false);
            end_word();
        } else {
            if (c == '$' || c == '`') {
                if (!word) word.emplace();
                word->expands = true;
            }
            add(c, false);
        }
    }
    end_word();
    return words;
}

// The literal text an extended regular expression matches, when it matches exactly one:
// every special character escaped, "." among them (SHA256SUMS may list other files split
// into the same folder). Nothing otherwise.
std::optional<std::string> ere_literal(std::string_view pattern) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            if (++i >= pattern.size()) return std::nullopt;
            if (std::string_view("\\^$.[]()*+?{}|").find(pattern[i]) == std::string_view::npos) return std::nullopt;
            out.push_back(pattern[i]);
        } else if (std::string_view("^$[()*+?{|.").find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    expect(start == text.size(), "the script's last line has no line feed");
    return lines;
}

void check_script(const std::filesystem::path& path, const std::string& name) {
    auto parsed = common::run_process({.argv = {"/bin/sh", "-n", path.string()}});
    expect(parsed.has_value(), "cannot run sh -n");
    expect(parsed->status.success() && parsed->stderr_bytes.empty(), "sh -n refuses the script for {:?}: {}", name,
           parsed->stderr_bytes);

    const auto lines = lines_of(fuzz::read_bytes(path));
    expect(lines.size() == 10, "the script for {:?} has {} lines", name, lines.size());
    expect(lines[1] == fmt::format("# Reassemble {} from its parts, then verify the checksum.", name),
           "the comment line for {:?}", name);

    // Line 3: cat "{name}".part-* > "{name}", with "./" before a name that starts with "-".
    auto cat = shell_words(lines[2]);
    expect(cat && cat->size() == 4, "line 3 for {:?} is not four words: {}", name, lines[2]);
    const std::string start = name.starts_with('-') ? "./" + name : name;
    const Word& parts = (*cat)[1];
    const Word& whole = (*cat)[3];
    expect((*cat)[0].text == "cat" && (*cat)[2].text == ">" && !(*cat)[2].quoted[0], "line 3 for {:?}: {}", name,
           lines[2]);
    expect(parts.text == start + ".part-*" && parts.all_quoted(0, start.size()) && !parts.expands,
           "line 3 for {:?} reads the parts as {:?}", name, parts.text);
    expect(whole.text == name && whole.all_quoted(0, name.size()) && !whole.expands,
           "line 3 for {:?} writes to {:?}", name, whole.text);

    // Lines 5 and 7: grep -E '[ *]{pattern}$' SHA256SUMS | {tool} -c -
    for (size_t index : {4u, 6u}) {
        auto grep = shell_words(lines[index]);
        expect(grep && grep->size() >= 6, "line {} for {:?}: {}", index + 1, name, lines[index]);
        const Word& pattern = (*grep)[2];
        expect((*grep)[0].text == "grep" && (*grep)[1].text == "-E" && (*grep)[3].text == "SHA256SUMS" &&
                   (*grep)[4].text == "|",
               "line {} for {:?}: {}", index + 1, name, lines[index]);
        expect(pattern.all_quoted(0, pattern.text.size()) && !pattern.expands && pattern.text.starts_with("[ *]") &&
                   pattern.text.ends_with('$'),
               "line {} for {:?} gives grep {:?}", index + 1, name, pattern.text);
        auto literal = ere_literal(std::string_view(pattern.text).substr(4, pattern.text.size() - 5));
        expect(literal == name, "line {} for {:?} matches {:?}", index + 1, name, literal.value_or("(a pattern)"));
    }
    const char* fixed[][2] = {{"0", "#!/bin/sh"},
                              {"3", "if command -v sha256sum >/dev/null 2>&1; then"},
                              {"5", "elif command -v shasum >/dev/null 2>&1; then"},
                              {"7", "else"},
                              {"8", "  echo \"sha256sum or shasum not found, please check digest manually\""},
                              {"9", "fi"}};
    for (const auto& [index, text] : fixed)
        expect(lines[static_cast<size_t>(std::stoi(index))] == text, "line {} for {:?}", std::stoi(index) + 1, name);
}

// The quoted words of a batch line, percent signs undoubled ("a"+"b" "c" gives a, b, c).
std::vector<std::string> quoted_words(std::string_view line) {
    std::vector<std::string> words;
    for (size_t open = line.find('"'); open != std::string_view::npos; open = line.find('"', open)) {
        size_t close = line.find('"', open + 1);
        expect(close != std::string_view::npos, "an unclosed quote in {:?}", line);
        std::string word(line.substr(open + 1, close - open - 1));
        for (size_t at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1)) word.erase(at, 1);
        words.push_back(std::move(word));
        open = close + 1;
    }
    return words;
}

// The batch script: every line under cmd.exe's 8,191 characters, no delayed expansion, each
// part checked before anything is copied, then copied exactly once in part order (the first
// copy makes the file, each further one appends to it), every copy's failure caught, and
// only then the checksum.
void check_batch(const std::filesystem::path& path, const std::string& name, const std::vector<std::string>& parts) {
    const std::string text = fuzz::read_bytes(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    expect(start == text.size() && lines.size() > 3, "the batch script for {:?} does not end its lines", name);
    expect(lines[0] == "@echo off" && lines[1] == "setlocal DisableDelayedExpansion", "the batch script's head");
    std::vector<std::string> checked, copied;
    bool verified = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        expect(line.size() < 8191, "line {} of the batch script for {:?} is {} bytes", i + 1, name, line.size());
        if (line.starts_with("if not exist ")) {
            expect(copied.empty(), "a part of {:?} is checked after the copying began", name);
            checked.push_back(quoted_words(line).at(0));
        }
        if (line.starts_with("certutil ")) verified = true;
        if (!line.starts_with("copy /y /b ")) continue;
        expect(!verified, "a copy of {:?} after its checksum", name);
        expect(i + 1 < lines.size() && lines[i + 1] == "if errorlevel 1 goto failed", "a copy of {:?} unchecked", name);
        auto words = quoted_words(line);
        if (copied.empty()) {
            expect(words.size() >= 2 && words.back() == name, "the first copy of {:?} makes {:?}", name, words.back());
            words.pop_back();
        } else {
            expect(!words.empty() && words.front() == name && line.find('"' + name + "\" ") == std::string::npos,
                   "a further copy of {:?} does not append to it: {}", name, line);
            words.erase(words.begin());
        }
        copied.insert(copied.end(), words.begin(), words.end());
    }
    expect(verified, "the batch script for {:?} never verifies", name);
    expect(checked == parts && copied == parts, "the batch script for {:?} does not take every part once, in order", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto pieces = fuzz::split_at_nul(fuzz::as_text(data, size), 3);
    const std::string file_name(pieces[0]);
    // The name of a file that can exist: one component a folder can hold.
    if (file_name.empty() || file_name == "." || file_name == ".." || file_name.size() > 255 ||
        file_name.find('/') != std::string::npos || pieces[2].size() > 65536)
        return -1;
    uint64_t chunk = 4;
    if (!pieces[1].empty()) {
        chunk = 0;
        for (char c : pieces[1].substr(0, 12))
            if (c >= '0' && c <= '9') chunk = chunk * 10 + static_cast<uint64_t>(c - '0');
    }

    const auto src = scratch.fresh("src");
    const auto out = scratch.fresh("out");
    fuzz::write_bytes(src / file_name, pieces[2]);
    auto paths = commands::chunk_file((src / file_name).string(), chunk, out.string());
    if (!paths) {
        expect(!paths.error().empty(), "an empty error text");
        return 0;
    }
    const std::string name = common::lossy_utf8(file_name);
    expect(!paths->empty(), "no parts for {:?}", name);
    expect(name.find('\n') == std::string::npos && name.find('\r') == std::string::npos,
           "accepted a name with a line break: {:?}", name);
    check_script(out / fmt::format("reassemble-{}.sh", name), name);
    // Its line in SHA256SUMS checks it: never "-" (standard input) or the list's own name,
    // never a character that breaks a line for some reader.
    expect(name != "-" && name != "SHA256SUMS" && !common::line_name_fault(name), "accepted the name {:?}", name);
    std::vector<std::string> part_names;
    for (const auto& part : *paths) part_names.push_back(std::filesystem::path(part).filename().string());
    check_batch(out / fmt::format("reassemble-{}.bat", name), name, part_names);

    // SHA256SUMS: the whole file, then every part, one "{digest}  {name}" line each.
    const auto sums = lines_of(fuzz::read_bytes(out / "SHA256SUMS"));
    expect(sums.size() == paths->size() + 1, "SHA256SUMS for {:?} has {} lines", name, sums.size());
    expect(sums[0].size() == 66 + name.size() && sums[0].substr(64) == "  " + name, "SHA256SUMS names {:?}", sums[0]);
    return 0;
}
