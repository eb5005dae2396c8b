#include "app/core/midi_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;

// Runs the check in a child process that has given up root (when the tests
// run as root, as in CI), so that file permissions really apply. Returns the
// result, or -1 when the child could not drop its privileges.
int checkAsUnprivileged(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      uid_t uid = 65534;
      gid_t gid = 65534;
      if (const passwd* pw = getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
      }
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
      if (geteuid() == 0) _exit(100);
    }
    try {
      _exit(static_cast<int>(checkLinuxMidiAccess(path)));
    } catch (...) {
      _exit(101);
    }
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  const int code = WEXITSTATUS(status);
  return code >= 100 ? -1 : code;
}

class MidiAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvr-access-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The unprivileged child must be able to reach the files.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    for (auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(dir_, ec);
  }
  std::string makeFile(const std::string& name, fs::perms perms) {
    const auto path = dir_ / name;
    std::ofstream(path) << "x";
    fs::permissions(path, perms);
    return path;
  }

  fs::path dir_;
};

TEST_F(MidiAccessTest, MissingDeniedAndOk) {
  EXPECT_EQ(checkLinuxMidiAccess((dir_ / "seq").string()), LinuxMidiAccess::missing);
  EXPECT_EQ(checkLinuxMidiAccess((dir_ / "no-dir" / "seq").string()), LinuxMidiAccess::missing);

  const auto readable = makeFile("readable", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(checkLinuxMidiAccess(readable), LinuxMidiAccess::ok);
  EXPECT_EQ(checkAsUnprivileged(readable), static_cast<int>(LinuxMidiAccess::ok));

  const auto locked = makeFile("locked", fs::perms::none);
  EXPECT_EQ(checkAsUnprivileged(locked), static_cast<int>(LinuxMidiAccess::denied));
  // Owner-only device (like a sequencer of the audio group) seen by another user.
  const auto ownerOnly = makeFile("owner-only", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(checkAsUnprivileged(ownerOnly), static_cast<int>(LinuxMidiAccess::denied));
}

TEST_F(MidiAccessTest, UnsearchableDirectoryIsDenied) {
  fs::create_directory(dir_ / "snd");
  const auto device = dir_ / "snd" / "seq";
  std::ofstream(device) << "x";
  fs::permissions(device, fs::perms::all);
  fs::permissions(dir_ / "snd", fs::perms::owner_all);
  EXPECT_EQ(checkAsUnprivileged(device.string()), static_cast<int>(LinuxMidiAccess::denied));
}

}  // namespace
}  // namespace qvr::ui
