#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/os_error.h"
#include "platform/windows/win_text.h"
#include "support/child_process.h"

namespace kelv::testing {
namespace {

// Quotes one argument so that the child's CommandLineToArgvW (or C runtime)
// gives it back unchanged: backslashes are literal except before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Under Wine an ended process can still be opened for a while after the
// last handle to it is closed (about half a second, far longer on a busy
// machine), so its id would still test alive. Wait until the id no longer
// opens; the ceiling (2 minutes) only keeps a reused id from hanging the run.
void wait_until_gone(DWORD pid) {
  for (int i = 0; i < 2400; ++i) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return;
    CloseHandle(h);
    Sleep(50);
  }
}

// Under Wine on a loaded machine a start can fail now and then (seen:
// ERROR_INTERNAL_ERROR); the program never ran, so a few more tries lose
// nothing. A failure that stays is reported with its last error.
BOOL create_process(const std::filesystem::path& program, std::wstring& command_line, BOOL inherit,
                    STARTUPINFOW& startup, PROCESS_INFORMATION& info, DWORD& error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) Sleep(200);
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit, 0, nullptr,
                       nullptr, &startup, &info)) {
      return TRUE;
    }
    error = GetLastError();
  }
  return FALSE;
}

// Small, so that a child's writes block soon.
constexpr DWORD kUnreadPipeBytes = 4096;

}  // namespace

Result<ChildProcess> ChildProcess::start_redirected(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const Output* output, bool unread_out) {
  std::wstring command_line = quoted(program.native());
  for (const auto& arg : args) {
    const auto wide = wide_from_utf8(arg);
    if (!wide) return Error{"argument is not valid UTF-8"};
    command_line += L' ';
    command_line += quoted(*wide);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  DWORD error = 0;
  HANDLE unread_end = nullptr;
  if (output == nullptr) {
    // No handles are inherited: the child must not keep any of the test's
    // files or pipes open.
    started = create_process(program, command_line, FALSE, startup, info, error);
  } else {
    // The two files are inheritable only while the child starts, under a
    // lock, so no other child started meanwhile from this process gets them.
    static std::mutex inheritable;
    std::lock_guard lock(inheritable);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const auto open = [&](const std::filesystem::path& file) {
      return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE unread = nullptr;
    if (unread_out) {
      // The reading end is not inherited: only the child's standard output
      // is to reach it.
      if (CreatePipe(&unread, &out, &sa, kUnreadPipeBytes)) {
        SetHandleInformation(unread, HANDLE_FLAG_INHERIT, 0);
      } else {
        out = INVALID_HANDLE_VALUE;
        unread = nullptr;
      }
    } else {
      out = open(output->out);
    }
    HANDLE err = open(output->err);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
      started = create_process(program, command_line, TRUE, startup, info, error);
    } else {
      error = GetLastError();
    }
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (started && unread != nullptr) {
      unread_end = unread;
    } else if (unread != nullptr) {
      CloseHandle(unread);
    }
  }
  if (!started) {
    return Error{"cannot run " + utf8_from_wide(program.native()).value_or("?") + ": " +
                 os_error_text(error)};
  }
  CloseHandle(info.hThread);
  ChildProcess child;
  child.pid_ = info.dwProcessId;
  child.handle_ = info.hProcess;
  child.running_ = true;
  if (unread_end != nullptr) child.unread_pipe_ = reinterpret_cast<std::intptr_t>(unread_end);
  return child;
}

ExitStatus ChildProcess::wait() {
  if (running_) {
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(handle_, &code)) status_ = ExitStatus{static_cast<int>(code), 0};
    // Our handle keeps the process object, and so its id, alive: close it.
    CloseHandle(handle_);
    handle_ = nullptr;
    running_ = false;
    wait_until_gone(pid_);
  }
  return status_;
}

bool ChildProcess::has_exited() {
  if (!running_) return true;
  if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
  wait();
  return true;
}

void ChildProcess::kill_and_reap() noexcept {
  if (!running_) return;
  TerminateProcess(handle_, 1);
  wait();
}

std::size_t ChildProcess::unread_bytes() const {
  DWORD available = 0;
  if (unread_pipe_ == -1 || !PeekNamedPipe(reinterpret_cast<HANDLE>(unread_pipe_), nullptr, 0,
                                           nullptr, &available, nullptr)) {
    return 0;
  }
  return available;
}

void ChildProcess::close_unread_pipe() noexcept {
  if (unread_pipe_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(unread_pipe_, -1)));
}

ExitStatus terminated_status() { return ExitStatus{1, 0}; }

}  // namespace kelv::testing
