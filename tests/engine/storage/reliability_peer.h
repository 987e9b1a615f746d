// A forked peer process for the reliability tests: a pipe each way carrying one byte per step,
// so neither side waits on a guessed time, and an end that kills the peer with SIGKILL and reaps
// it however the test leaves. Free of GoogleTest, so the child side may use it too.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace kdb::testing::reliability {

// One byte over a pipe: the step the sender finished (0 when the other end is gone).
inline char ReceiveStep(int From) {
  char step = 0;
  return ::read(From, &step, 1) == 1 ? step : 0;
}
inline void SendStep(int To, char Step) {
  if (::write(To, &Step, 1) != 1) std::perror("pipe");
}

// The parent's side of a forked child. Start forks; the child runs Work with the end it reads
// the parent's steps from and the end it sends its own on, and exits with Work's answer.
class TPeer {
 public:
  TPeer() = default;
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;
  ~TPeer() {
    Kill();
    CloseEnds();
  }

  // False when a pipe or the fork failed (errno says why).
  bool Start(const std::function<int(int From, int To)>& Work) {
    int toChild[2], toParent[2];
    if (::pipe(toChild) != 0) return false;
    if (::pipe(toParent) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return false;
    }
    FChild = ::fork();
    if (FChild == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      ::_exit(Work(toChild[0], toParent[1]));
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    FToChild = toChild[1];
    FFromChild = toParent[0];
    if (FChild < 0) CloseEnds();
    return FChild > 0;
  }

  char Receive() const { return ReceiveStep(FFromChild); }
  void Send(char Step) const { SendStep(FToChild, Step); }

  // Kills the child with SIGKILL and answers its wait status (-1 when there was none).
  int Kill() {
    if (FChild <= 0) return -1;
    ::kill(FChild, SIGKILL);
    int status = -1;
    while (::waitpid(FChild, &status, 0) < 0 && errno == EINTR) {
    }
    FChild = 0;
    return status;
  }

 private:
  void CloseEnds() {
    for (int* end : {&FToChild, &FFromChild})
      if (*end >= 0) {
        ::close(*end);
        *end = -1;
      }
  }

  pid_t FChild = 0;
  int FToChild = -1;
  int FFromChild = -1;
};

}  // namespace kdb::testing::reliability
