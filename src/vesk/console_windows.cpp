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

void prepare_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kelv
