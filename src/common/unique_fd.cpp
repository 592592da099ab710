// UniqueFd and folder listings; see unique_fd.hpp.
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace baydock::common {

void UniqueFd::reset(int fd) {
    // The fd_ != fd check keeps reset(get()) from closing the descriptor it then goes on to hold.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

Result<UniqueDir> list_folder(int fd) {
    // F_DUPFD_CLOEXEC gives a close-on-exec duplicate, so the listing's reads and closedir move
    // and close only the copy.
    UniqueFd listing_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing_fd) return fail(last_os_error());
    // If fdopendir fails, listing_fd still owns the duplicate and closes it on return.
    UniqueDir listing(::fdopendir(listing_fd.get()));
    if (!listing) return fail(last_os_error());
    (void)listing_fd.release();  // the listing owns it now
    return listing;
}

Result<UniqueDir> list_folder(const char* path) {
    UniqueDir listing(::opendir(path));
    if (!listing) return fail(last_os_error());
    return listing;
}

}  // namespace baydock::common
