// Gives a test binary a network of its own before main runs: a new network namespace (inside a
// new user namespace when the process may not create one directly) with only its loopback
// interface, brought up. Tests that bind the program's fixed ports then pass beside a running
// program or a second test run. Where namespaces are not available the binary stays on the
// machine's network and says so; the tests' CTest resource lock still keeps them apart there.
// It runs from a static constructor because a user namespace can only be entered while the
// process has a single thread.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteProcFile(const char* Path, const std::string& Text) {
  int Fd = open(Path, O_WRONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  bool Written = write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
  close(Fd);
  return Written;
}

bool EnterNamespaces() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  uid_t OuterUid = getuid();
  gid_t OuterGid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Map the outer user to the same id inside, so files the tests create keep their owner. The
  // namespaces are entered whatever happens here: only the loopback interface decides success.
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", std::to_string(OuterUid) + " " + std::to_string(OuterUid) + " 1");
  WriteProcFile("/proc/self/gid_map", std::to_string(OuterGid) + " " + std::to_string(OuterGid) + " 1");
  return true;
}

bool BringLoopbackUp() {
  int Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Sock < 0) return false;
  ifreq Request{};
  std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
  bool Up = ioctl(Sock, SIOCGIFFLAGS, &Request) == 0;
  if (Up) {
    Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP | IFF_RUNNING);
    Up = ioctl(Sock, SIOCSIFFLAGS, &Request) == 0;
  }
  close(Sock);
  return Up;
}

__attribute__((constructor)) void EnterPrivateNetwork() {
  // TIDEWELL_SHARED_NETWORK=1 keeps the machine's network, for debugging with outside tools.
  const char* Shared = std::getenv("TIDEWELL_SHARED_NETWORK");
  if (Shared && std::strcmp(Shared, "1") == 0) return;
  int SavedErrno = errno;
  if (!EnterNamespaces() || !BringLoopbackUp()) {
    std::fprintf(stderr,
                 "note: no private network namespace here (%s); the fixed-port tests use the machine's "
                 "network and only the test runner's resource lock keeps them apart\n",
                 std::strerror(errno));
  }
  errno = SavedErrno;
}

}  // namespace
