#include <algorithm>
#include <cstring>
#include <string>

#include "platform/dir_watch.h"
#include "platform/handles.h"
#include "platform/os_error.h"
#include "platform/windows/win_text.h"

namespace kelv {
namespace {

using Clock = std::chrono::steady_clock;

// What the entry's writers do: create it (as a file or a directory),
// truncate and write it, rename a finished file onto it.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

Error os_error(const char* what) {
  return Error{std::string(what) + " failed: " + os_error_text(GetLastError())};
}

}  // namespace

struct DirectoryWatch::State {
  UniqueHandle dir;
  UniqueHandle event;  // the overlapped read's
  OVERLAPPED overlapped{};
  std::filesystem::path path;
  std::wstring name;
  bool pending = false;  // a read is outstanding and owns `buffer`
  bool gone = false;
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  alignas(DWORD) char buffer[8192];

  ~State() {
    if (pending) {
      // The system writes into the buffer until the read has ended.
      CancelIoEx(dir.get(), &overlapped);
      DWORD ignored = 0;
      GetOverlappedResult(dir.get(), &overlapped, &ignored, TRUE);
    }
  }

  // After the first read the system keeps recording changes between reads,
  // so nothing is lost while the caller checks what changed.
  bool start_read() {
    ResetEvent(overlapped.hEvent);
    pending = ReadDirectoryChangesW(dir.get(), buffer, sizeof buffer, FALSE, kFilter, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }

  // Whether a completed read reported our file. An empty read means the
  // system's buffer overflowed and may have dropped it.
  bool names_file(DWORD bytes) const {
    if (bytes == 0) return true;
    for (DWORD at = 0; at < bytes;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring entry(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(entry.data(), buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      if (entry == name && info.Action != FILE_ACTION_REMOVED &&
          info.Action != FILE_ACTION_RENAMED_OLD_NAME) {
        return true;
      }
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
    return false;
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir,
                                            std::string_view name) {
  auto state = std::make_unique<State>();
  const auto wide = wide_from_utf8(name);
  if (!wide) return Error{"file name is not valid UTF-8"};
  state->name = *wide;
  state->path = dir;
  // Every sharing mode, so that the watch never stops anyone from removing
  // or renaming the directory: the watch then reports it gone.
  state->dir.reset(CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!state->dir) return os_error("opening the directory");
  state->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->event) return os_error("CreateEventW");
  state->overlapped.hEvent = state->event.get();
  if (!state->start_read()) return os_error("ReadDirectoryChangesW");
  return DirectoryWatch(std::move(state));
}

DirectoryWatch::Event DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (s.gone) return Event::gone;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!s.pending) {
      // A read that could not be restarted: the directory went, or the
      // system refuses; re-checking after the time-out is all that is left.
      std::error_code ec;
      if (!std::filesystem::is_directory(s.path, ec)) {
        s.gone = true;
        return Event::gone;
      }
      if (s.start_read()) return Event::changed;
      if (left.count() > 0) Sleep(static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1000)));
      return Event::timed_out;
    }
    const DWORD wait_ms =
        left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1 << 30));
    if (WaitForSingleObject(s.overlapped.hEvent, wait_ms) != WAIT_OBJECT_0) {
      return Event::timed_out;
    }
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(s.dir.get(), &s.overlapped, &bytes, FALSE) != 0;
    s.pending = false;
    // A failed read (the directory being deleted, an overflow the system
    // reports as an error) may hide our change as well.
    const bool changed = !ok || s.names_file(bytes);
    if (!s.start_read()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(s.path, ec)) s.gone = true;
    }
    if (changed && !s.gone) return Event::changed;
    if (s.gone) return Event::gone;
  }
}

DirectoryWatch::ReadyHandle DirectoryWatch::ready_handle() const noexcept {
  return state_->event.get();
}

}  // namespace kelv
