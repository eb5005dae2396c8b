#include "app/core/midi_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qvr::ui {

LinuxMidiAccess checkLinuxMidiAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LinuxMidiAccess::missing;
    // A path component that cannot be searched hides the device from this user.
    if (errno == EACCES) return LinuxMidiAccess::denied;
    throw std::system_error(errno, std::generic_category(), "stat " + path);
  }
  // Non-blocking so that probing a device never waits for it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return LinuxMidiAccess::denied;
  ::close(fd);
  return LinuxMidiAccess::ok;
}

}  // namespace qvr::ui
