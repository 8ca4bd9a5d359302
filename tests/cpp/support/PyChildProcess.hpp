// Test helper for *_pytest programs: runs a body in a second process (a fork
// of the test process that keeps the embedded interpreter usable), to test
// what two processes do to one file.
//
// The body runs in the child with the interpreter lock released, like a test
// body; its int result is the child's exit status (an escaping exception
// gives 101). The child ends with _exit: no test framework or interpreter
// teardown runs there. Parent and child talk through two pipes, one byte
// (or one line) at a time.
#pragma once

#include <Python.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace kvl::test {

class PyChildProcess {
public:
  // The child's ends of the pipes.
  struct Channel {
    int in;   // from the parent
    int out;  // to the parent
    void send(const std::string& line) const {
      const std::string text = line + "\n";
      if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(102);
    }
    // Waits for one line from the parent ("" when the parent closed the pipe).
    std::string receive() const { return readLine(in, -1); }
  };

  explicit PyChildProcess(const std::function<int(const Channel&)>& body) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) throw std::runtime_error("pipe failed");
    PyGILState_STATE gil = PyGILState_Ensure();
    PyOS_BeforeFork();
    m_pid = ::fork();
    if (m_pid == 0) {
      PyOS_AfterFork_Child();
      PyGILState_Release(gil);
      ::close(to_child[1]);
      ::close(to_parent[0]);
      int rc = 101;
      try {
        rc = body(Channel{to_child[0], to_parent[1]});
      } catch (...) {
      }
      ::_exit(rc);
    }
    PyOS_AfterFork_Parent();
    PyGILState_Release(gil);
    if (m_pid < 0) throw std::runtime_error("fork failed");
    ::close(to_child[0]);
    ::close(to_parent[1]);
    m_out = to_child[1];
    m_in = to_parent[0];
  }

  ~PyChildProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait();
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
  }
  PyChildProcess(const PyChildProcess&) = delete;
  PyChildProcess& operator=(const PyChildProcess&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(m_out, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to child failed");
  }
  // One line from the child; "" when it ended or sent nothing within 30 s.
  std::string receive() { return readLine(m_in, 30000); }

  // Waits for the child to end; its exit status, or 128 + signal.
  int wait() {
    if (m_pid <= 0) return m_status;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
    }
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }
  void kill() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
    wait();
  }

private:
  static std::string readLine(int fd, int timeout_ms) {
    std::string line;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return line;
      char c;
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  pid_t m_pid = -1;
  int m_status = -1;
  int m_in = -1;
  int m_out = -1;
};

}  // namespace kvl::test
