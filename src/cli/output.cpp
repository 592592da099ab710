// Descriptor and in-memory writers, and the locked standard-error writer.
#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace baydock::cli {

// A short write sends the rest on the next pass; EINTR repeats the call, and any other error drops
// what is left, as the Writer contract allows.
void FdWriter::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void StringWriter::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    text_.append(bytes);
}

std::string StringWriter::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

// A null writer turns every write into nothing, still under the lock.
void SharedStandardError::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (writer_) writer_->write(bytes);
}

}  // namespace baydock::cli
