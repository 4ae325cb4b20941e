// What a perch host tells whoever runs it, one struct per kind of thing:
// refused connections and frames, limits reached, a spool that fails. The
// host hands each to HostOptions::report; describe() gives the line that
// `vesk listen` writes on standard error for it. No event carries message
// content.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelv {

// What a peer can make the host tell as often as it likes. Events of these
// kinds are told at most once a second per kind (NoiseBudget in spells.h),
// and the rest of that second is summed up in one RepeatsSummarized.
enum class PeerNoise {
  other_user,     // a connection of another user, refused
  unknown_owner,  // a connection whose owner cannot be told, refused
  too_long,       // a frame above the length limit, refused
  ended_early,    // a frame whose connection ended before its last byte
  no_envelope,    // a frame of length 0
  broke,          // a frame whose connection broke
  no_progress,    // a connection dropped after the progress time-out
  gave_up,        // a complete frame whose sender reset before its commit
};
inline constexpr std::size_t kPeerNoiseKinds = 8;

// The connection of another user, or of an owner nobody can tell, was reset
// before anything was read.
struct ConnectionRefused {
  std::string peer;  // the peer's address
  bool other_user;   // false: its owner is unknown
  std::string why;   // the owner check's reason
};

// A frame was refused part-way and its connection reset.
struct FrameRefused {
  PeerNoise kind;  // too_long, ended_early, no_envelope or broke
  std::string peer;
  std::uint64_t bytes = 0;  // too_long: the frame's length; ended_early: bytes taken
  std::uint64_t limit = 0;  // too_long: the length limit
};

// A connection that sent nothing for the progress time-out was reset.
struct ConnectionStalled {
  std::string peer;
  std::chrono::milliseconds timeout;
  std::uint64_t bytes;  // of its frame, taken before it stalled
};

// A complete frame whose sender gave up waiting (reset its connection) was
// dropped, not stored.
struct FrameAbandoned {
  std::string peer;
};

// How many more events of a kind came in a spell after the one told.
struct RepeatsSummarized {
  PeerNoise kind;
  std::uint64_t more;
  std::int64_t seconds;
};

// Said once as the host starts where the system cannot tell owners (Wine).
struct OwnerCheckUnavailable {
  std::string why;
};

// The host holds as many connections as it may; new ones wait.
struct ConnectionsFull {
  std::size_t held;
};

// The host holds as many bytes of frames as it may; reading waits.
struct InFlightFull {
  std::uint64_t bytes;
};

// Accepting failed (out of descriptors, usually); the host pauses accepting.
struct AcceptFailed {
  std::string error;
};

// Waiting for readiness failed; the host pauses before it tries again.
struct WaitFailed {
  std::string error;
};

// Another writer holds the spool; the frames are kept and retried.
struct SpoolBusy {
  std::string error;
};

// Storing failed otherwise (a full disk): the frames were reset.
struct StoreFailed {
  std::size_t frames;
  std::string error;
};

// The perch directory is gone or another one took its name: the frames held
// were reset and the host stops.
struct PerchLost {
  std::size_t frames;
};

// Frames still unfinished when the finishing time ran out, reset.
struct StoppedUnfinished {
  std::size_t frames;
};

// The host's registry row could not be taken back.
struct UnregisterFailed {
  std::string id;
  std::string error;
};

using HostEvent = std::variant<ConnectionRefused, FrameRefused, ConnectionStalled, FrameAbandoned,
                               RepeatsSummarized, OwnerCheckUnavailable, ConnectionsFull,
                               InFlightFull, AcceptFailed, WaitFailed, SpoolBusy, StoreFailed,
                               PerchLost, StoppedUnfinished, UnregisterFailed>;

// The kind of noise an event is; absent for what only the host can cause.
std::optional<PeerNoise> noise_of(const HostEvent& event);

// The event as one line of text, without a line feed.
std::string describe(const HostEvent& event);

}  // namespace kelv
