#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/text.h"
#include "platform/windows/win_text.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace kelv::testing {
namespace fs = std::filesystem;
namespace {

// Quotes one argument so CommandLineToArgvW gives it back unchanged.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      q.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      q.append(backslashes * 2 + 1, L'\\');
    } else {
      q.append(backslashes, L'\\');
    }
    q += arg[i];
  }
  q += L'"';
  return q;
}

HANDLE open_inheritable(const fs::path& file, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return CreateFileW(file.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, write ? CREATE_ALWAYS : OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProgramResult run_program(const fs::path& program, const std::vector<std::string>& args,
                          std::string_view input, const RunOptions& options) {
  ProgramResult result;
  static std::atomic<int> counter{0};
  const fs::path dir =
      fs::temp_directory_path() /
      ("kelv-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
  write_text(in, input);

  std::wstring cmd = quote(program.native());
  for (const auto& a : args) cmd += L" " + quote(wide_from_utf8(a).value_or(L"\uFFFD"));

  // A child inherits every inheritable handle open at its start. Programs
  // run from several threads at once must each get only their own three, so
  // the handles live only while this lock is held.
  static std::mutex start_lock;
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD start_error = 0;
  // Under Wine on a loaded machine a start can fail now and then (the
  // program never ran, so nothing it does is lost). Such a start is tried
  // again a few times; any other failure is the program's and stays.
  for (int attempt = 0; !started && attempt < 5; ++attempt) {
    if (attempt > 0) Sleep(200);
    std::lock_guard lock(start_lock);
    HANDLE h_in = open_inheritable(in, false);
    // A handle opened for reading only: writing to it fails.
    if (options.unwritable_stdout) write_text(out, "");
    HANDLE h_out = INVALID_HANDLE_VALUE;
    if (options.closed_pipe_stdout) {
      SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
      HANDLE reading = nullptr;
      if (CreatePipe(&reading, &h_out, &sa, 0)) CloseHandle(reading);
    } else {
      h_out = open_inheritable(out, !options.unwritable_stdout);
    }
    HANDLE h_err = open_inheritable(err, true);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = h_in;
    si.hStdOutput = h_out;
    si.hStdError = h_err;
    started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &si, &pi);
    if (!started) start_error = GetLastError();
    CloseHandle(h_in);
    CloseHandle(h_out);
    CloseHandle(h_err);
  }
  std::string harness_error;
  if (started) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) {
      result.exit_code = static_cast<int>(code);
    } else {
      harness_error = "[harness] no exit code (error " + std::to_string(GetLastError()) + ")\n";
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    harness_error = "[harness] could not start (error " + std::to_string(start_error) + ")\n";
  }
  result.out = read_text(out).value_or("");
  result.err = harness_error + read_text(err).value_or("");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace kelv::testing
