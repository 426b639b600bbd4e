/*
 * Starts helper programs from an argument list, without a shell, in one implementation for Windows
 * and one for POSIX. run_child waits up to a time limit and can collect stdout; spawn_child
 * returns the process id at once. Both go through one start function per platform, which sets up
 * the standard streams. While waiting, run_child alternates between emptying the pipe and checking
 * for exit, because a helper blocked on a full pipe would never end.
 */
#include "platform/child_process.h"

#include "core/clock.h"

#if defined(_WIN32)
#include <windows.h>

#include <chrono>

namespace tess::platform {
namespace {

// The first call measures, the second fills. The length is passed explicitly, so no terminating
// null is counted; empty input returns early because the API rejects a length of zero.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument by the rules CommandLineToArgvW reads back.
std::wstring quote_arg(const std::wstring& a) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and a quote, while backslashes before other characters stay as they are.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Returns the process handle, which the caller must close, or null when the process cannot start.
HANDLE start(const std::vector<std::string>& argv, HANDLE out_write) {
  std::wstring cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? L"" : L" ") + quote_arg(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out_write;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // must be on for the child to receive out_write.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

std::optional<ChildResult> run_child(const std::vector<std::string>& argv, double timeout_s, bool capture_stdout) {
  if (argv.empty()) return std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (capture_stdout) {
    if (!CreatePipe(&rd, &wr, &sa, 0)) return std::nullopt;
    // Both pipe ends were created inheritable; the child needs only the write end.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE proc = start(argv, wr);
  // While the parent held a write end, the final read below could not see the end of the pipe.
  if (wr) CloseHandle(wr);
  if (!proc) {
    if (rd) CloseHandle(rd);
    return std::nullopt;
  }
  ChildResult res;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (true) {
    if (rd) {
      DWORD avail = 0;
      // ReadFile would block on an empty pipe and hold up the deadline check, so it runs only when
      // bytes are waiting.
      while (PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(rd, buf, sizeof buf, &got, nullptr) || got == 0) break;
        res.out.append(buf, got);
      }
    }
    if (WaitForSingleObject(proc, 50) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      res.timed_out = true;
      TerminateProcess(proc, 1);
      // TerminateProcess returns before the process is gone, so its end is awaited for up to 2 s.
      WaitForSingleObject(proc, 2000);
      break;
    }
  }
  if (rd) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(rd, buf, sizeof buf, &got, nullptr) && got > 0) res.out.append(buf, got);
    CloseHandle(rd);
  }
  DWORD code = 0;
  // After a timeout exit_code keeps its default, so the 1 given to TerminateProcess is not
  // reported as the helper's own.
  if (!res.timed_out && GetExitCodeProcess(proc, &code)) res.exit_code = static_cast<int>(code);
  CloseHandle(proc);
  return res;
}

int spawn_child(const std::vector<std::string>& argv) {
  HANDLE proc = start(argv, nullptr);
  if (!proc) return -1;
  const int pid = static_cast<int>(GetProcessId(proc));
  // Closing the handle does not end the process.
  CloseHandle(proc);
  return pid;
}

}  // namespace tess::platform

#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace tess::platform {
namespace {

// The pointers borrow from argv, which must outlive the result; the closing null marks the end of
// the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv in its own process group with no signals blocked, stdin and stderr on /dev/null
// and stdout on out_fd (or /dev/null when -1); -1 when it cannot start.
pid_t spawn_quiet(const std::vector<std::string>& argv, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Helpers chatter on stderr (GTK, dconf); none of it belongs on the console.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so the time limit can end the helper together with its children.
  posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the signal mask of the calling thread, so without this it could start with
  // signals blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The group and mask set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  auto args = c_argv(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::optional<ChildResult> run_child(const std::vector<std::string>& argv, double timeout_s, bool capture_stdout) {
  if (argv.empty()) return std::nullopt;
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps both ends out of the helper; its stdout is a dup2 copy, which does not
  // carry the flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = spawn_quiet(argv, capture_stdout ? pipefd[1] : -1);
  // With the parent's write end closed, read can report the end once the last writer is gone.
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return std::nullopt;
  }
  ChildResult res;
  const double deadline = core::mono_seconds() + timeout_s;
  bool open = capture_stdout;
  if (!capture_stdout) close(pipefd[0]);
  int status = 0;
  bool reaped = false;
  while (true) {
    const double left = deadline - core::mono_seconds();
    if (left <= 0) break;
    if (open) {
      pollfd p{pipefd[0], POLLIN, 0};
      // Waits at most 201 ms, so the exit of a silent helper is noticed soon. The added 1 keeps
      // the timeout from rounding to zero and spinning: 0.0004 s left gives 1 ms.
      const int n = poll(&p, 1, static_cast<int>(std::min(left, 0.2) * 1000) + 1);
      if (n > 0) {
        char buf[4096];
        const ssize_t got = read(pipefd[0], buf, sizeof buf);
        if (got > 0)
          res.out.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
          open = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
  }
  if (!reaped) {
    res.timed_out = true;
    // The negative id reaches the whole group, whose id equals the helper's pid. The blocking wait
    // after it collects the killed helper.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (open) {
    // The helper ended; what it wrote is still in the pipe. A process it left behind may
    // hold the pipe open for ever (a sound server it started): only what is there is read.
    fcntl(pipefd[0], F_SETFL, fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t got;
    while ((got = read(pipefd[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(got));
  }
  if (capture_stdout) close(pipefd[0]);
  // A helper ended by a signal, or by the time limit, leaves exit_code at its default.
  if (reaped && WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

int spawn_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  // The returned pid is also the helper's process group id.
  return spawn_quiet(argv, -1);
}

}  // namespace tess::platform

#endif
