#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>

#include "platform/text.h"
#include "vesk/console.h"

namespace kelv {

std::vector<std::string> utf8_arguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    // Lossy on purpose: an unpaired surrogate becomes U+FFFD.
    args.push_back(utf8_from_path(std::filesystem::path(std::wstring(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

namespace {

bool is_console(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdout_is_console() { return is_console(STD_OUTPUT_HANDLE); }
bool stderr_is_console() { return is_console(STD_ERROR_HANDLE); }

// What is written is UTF-8; colour takes a console that reads escape
// sequences (Windows 10 and later), and is left off where that fails.
bool prepare_console_output(bool color) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) == 0) return true;  // forced: not a console
  SetConsoleOutputCP(CP_UTF8);
  if (!color) return true;
  return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) !=
         0;
}

void prepare_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kelv
