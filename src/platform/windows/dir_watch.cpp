#include <algorithm>
#include <cstring>
#include <optional>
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
constexpr DWORD kEntryFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;
// In the parent only directory names change the watched directory's.
constexpr DWORD kNameFilter = FILE_NOTIFY_CHANGE_DIR_NAME;

// How long a watch lets go of its directory once the keystone has gone. A
// removal takes the last entries and then the directory within far less; a
// directory still there afterwards is watched again.
constexpr std::chrono::milliseconds kLetGo{2000};

Error os_error(const char* what) {
  return Error{std::string(what) + " failed: " + os_error_text(GetLastError())};
}

// A name is the same in any case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool still_a_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A directory handle and the change read outstanding on it. Both reads of a
// watch set the watch's one event when they complete.
struct ChangeRead {
  UniqueHandle dir;
  OVERLAPPED overlapped{};
  DWORD filter = 0;
  bool pending = false;  // a read is outstanding and owns `buffer`
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  alignas(DWORD) char buffer[8192];

  ChangeRead() = default;
  ChangeRead(const ChangeRead&) = delete;
  ChangeRead& operator=(const ChangeRead&) = delete;
  ~ChangeRead() { close(); }

  // Every sharing mode, so that the watch never stops anyone from removing
  // or renaming the directory.
  bool open(const std::filesystem::path& path, HANDLE event, DWORD what) {
    close();
    dir.reset(CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir) return false;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    filter = what;
    return start();
  }

  // After the first read the system keeps recording changes between reads,
  // so nothing is lost while the caller checks what changed.
  bool start() {
    pending = ReadDirectoryChangesW(dir.get(), buffer, sizeof buffer, FALSE, filter, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }

  bool completed() const { return pending && HasOverlappedIoCompleted(&overlapped); }

  // The bytes a completed read filled; none when it failed. Zero bytes mean
  // that the system's buffer overflowed and its changes were dropped.
  std::optional<DWORD> finish() {
    DWORD bytes = 0;
    const bool ok = GetOverlappedResult(dir.get(), &overlapped, &bytes, FALSE) != 0;
    pending = false;
    if (!ok) return std::nullopt;
    return bytes;
  }

  // Calls seen(action, name) for each change a completed read reported.
  template <class Seen>
  void for_each(DWORD bytes, Seen seen) const {
    for (DWORD at = 0; at < bytes;) {
      FILE_NOTIFY_INFORMATION info;
      std::memcpy(&info, buffer + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buffer + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      seen(info.Action, std::wstring_view(name));
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
  }

  void close() {
    if (pending) {
      // The system writes into the buffer until the read has ended. The
      // event may be the other read's news, so the read itself is asked.
      CancelIoEx(dir.get(), &overlapped);
      while (!HasOverlappedIoCompleted(&overlapped)) SleepEx(1, FALSE);
      pending = false;
    }
    dir.reset();
  }
};

}  // namespace

struct DirectoryWatch::State {
  UniqueHandle event;  // manual-reset, shared by both reads
  ChangeRead entries;  // the directory's
  ChangeRead parent;   // its parent's, for the directory's name; closed without one
  std::filesystem::path path;
  std::wstring name;
  std::wstring dir_name;
  std::wstring keystone;
  std::optional<Clock::time_point> let_go_until;  // the entries are unwatched until then
  bool gone = false;

  // What the completed reads reported, each read started again. Passes go
  // on until one finds nothing completed: starting a read resets the event,
  // so a read that completed meanwhile is found here or never signalled.
  struct News {
    bool changed = false;
    bool let_go = false;
  };
  News harvest() {
    News news;
    for (bool any = true; any;) {
      any = false;
      if (entries.completed()) {
        any = true;
        const auto bytes = entries.finish();
        // A failed read (the directory being deleted, an overflow the
        // system reports as an error) may hide our change as well.
        if (!bytes || *bytes == 0) news.changed = true;
        if (bytes) {
          entries.for_each(*bytes, [&](DWORD action, std::wstring_view entry) {
            const bool went =
                action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME;
            if (!went && same_name(entry, name)) news.changed = true;
            if (went && !keystone.empty() && same_name(entry, keystone)) news.let_go = true;
          });
        }
        if (!entries.start()) {
          // Unwatched until a later wait manages to start it again.
          if (!still_a_directory(path)) gone = true;
          news.changed = true;
        }
      }
      if (parent.completed()) {
        any = true;
        const auto bytes = parent.finish();
        // Without the list, the directory's name may have changed: the
        // caller looks.
        if (!bytes || *bytes == 0) news.changed = true;
        if (bytes) {
          parent.for_each(*bytes, [&](DWORD, std::wstring_view entry) {
            if (same_name(entry, dir_name)) gone = true;
          });
        }
        if (!parent.start()) {
          // The name goes unwatched from now on; the caller looks now.
          parent.close();
          news.changed = true;
        }
      }
    }
    return news;
  }
};

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

Result<DirectoryWatch> DirectoryWatch::open(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view keystone) {
  auto state = std::make_unique<State>();
  const auto wide = wide_from_utf8(name);
  const auto wide_keystone = wide_from_utf8(keystone);
  if (!wide || !wide_keystone) return Error{"file name is not valid UTF-8"};
  state->name = *wide;
  state->keystone = *wide_keystone;
  state->path = dir;
  state->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->event) return os_error("CreateEventW");
  if (!state->entries.open(dir, state->event.get(), kEntryFilter)) {
    return os_error(state->entries.dir ? "ReadDirectoryChangesW" : "opening the directory");
  }
  // "a\b\" names b as "a\b" does; a drive's root has no name to follow.
  const std::filesystem::path named = dir.has_filename() ? dir : dir.parent_path();
  const std::filesystem::path dir_name = named.filename();
  if (!dir_name.empty() && dir_name != L"." && dir_name != L"..") {
    state->dir_name = dir_name.native();
    const std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : L".";
    if (!state->parent.open(parent, state->event.get(), kNameFilter)) {
      return os_error(state->parent.dir ? "ReadDirectoryChangesW" : "opening the parent directory");
    }
  }
  return DirectoryWatch(std::move(state));
}

DirectoryWatch::Event DirectoryWatch::wait(std::chrono::milliseconds timeout) {
  State& s = *state_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (s.gone) return Event::gone;
    ResetEvent(s.event.get());
    const State::News news = s.harvest();
    if (s.gone) return Event::gone;
    if (news.let_go && s.entries.dir) {
      // Our handle would keep the removed directory in being until it is
      // closed; the name in the parent tells whether the removal finishes.
      s.entries.close();
      s.let_go_until = Clock::now() + kLetGo;
    }
    if (s.let_go_until) {
      if (Clock::now() >= *s.let_go_until) {
        // Still there: watched again, and whatever happened to the entry
        // meanwhile is for the caller to see.
        s.let_go_until.reset();
        if (!s.entries.open(s.path, s.event.get(), kEntryFilter) && !still_a_directory(s.path)) {
          s.gone = true;
          return Event::gone;
        }
        return Event::changed;
      }
    } else if (news.changed) {
      return Event::changed;
    }

    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!s.let_go_until && !s.entries.pending) {
      // A read that could not be restarted: the directory went, or the
      // system refuses; re-checking after the time-out is all that is left.
      if (!still_a_directory(s.path)) {
        s.gone = true;
        return Event::gone;
      }
      if (s.entries.dir && s.entries.start()) return Event::changed;
      if (left.count() > 0) Sleep(static_cast<DWORD>(std::min<std::int64_t>(left.count(), 1000)));
      return Event::timed_out;
    }
    if (left.count() <= 0) return Event::timed_out;
    auto wait_ms = std::min<std::int64_t>(left.count(), 1 << 30);
    if (s.let_go_until) {
      wait_ms = std::min<std::int64_t>(
          wait_ms, std::chrono::ceil<std::chrono::milliseconds>(*s.let_go_until - now).count());
    }
    WaitForSingleObject(s.event.get(), static_cast<DWORD>(std::max<std::int64_t>(wait_ms, 0)));
  }
}

DirectoryWatch::ReadyHandle DirectoryWatch::ready_handle() const noexcept {
  return state_->event.get();
}

}  // namespace kelv
