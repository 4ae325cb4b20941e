/*
 * Turns host events into one line of text and sorts out which of them count as peer noise. Both
 * public functions visit the variant and choose a branch by the event's type at compile time. They
 * treat an unlisted type differently: noise_of gives no value for it, while describe does not
 * compile. Nothing is stored between calls, so the limiting of repeats is left to the caller.
 */
#include "host/host_events.h"

#include <array>
#include <type_traits>

namespace kelv {
namespace {

// How a summary names what it counts, by PeerNoise.
constexpr std::array<const char*, kPeerNoiseKinds> kNoiseLabels = {
    "refused connections of another user",       "refused connections whose owner is unknown",
    "refused frames above the length limit",     "refused frames that ended early",
    "refused frames that hold no envelope",      "refused frames whose connection broke",
    "dropped connections that made no progress", "dropped frames whose sender gave up",
};

// "30 s", or "250 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds time) {
  // 1500 ms stays "1500 ms", since dividing would lose the half second; 0 divides evenly and gives
  // "0 s".
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
  return std::to_string(time.count()) + " ms";
}

// Gives only the clause after the colon; describe puts the peer in front of it. What e.bytes means
// depends on the kind, so it is read only where the kind gives it a meaning.
std::string refusal_reason(const FrameRefused& e) {
  switch (e.kind) {
    case PeerNoise::too_long:
      return "its length of " + std::to_string(e.bytes) + " bytes is above the limit of " +
             std::to_string(e.limit);
    case PeerNoise::ended_early:
      return "the frame ended early, after " + std::to_string(e.bytes) + " bytes";
    case PeerNoise::no_envelope: return "it holds no envelope";
    // default shares the text of broke, so a kind that is no frame refusal still yields a clause
    // and every path returns.
    case PeerNoise::broke:
    default: return "the connection broke";
  }
}

// Depends on the template argument so that the static_assert in describe is judged only when its
// branch is instantiated; a plain false there could be rejected without any event reaching it.
template <class>
inline constexpr bool kAlwaysFalse = false;

}  // namespace

// PerchHost's report_noise dereferences the result without a check, so an event sent that way must
// have a kind here.
std::optional<PeerNoise> noise_of(const HostEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<PeerNoise> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ConnectionRefused>) {
          return e.other_user ? PeerNoise::other_user : PeerNoise::unknown_owner;
        } else if constexpr (std::is_same_v<E, FrameRefused>) {
          return e.kind;
        } else if constexpr (std::is_same_v<E, ConnectionStalled>) {
          return PeerNoise::no_progress;
        } else if constexpr (std::is_same_v<E, FrameAbandoned>) {
          return PeerNoise::gave_up;
        } else {
          // RepeatsSummarized ends here although it has a kind: it is what the noise budget
          // produces, and the host reports it directly instead of counting it again.
          return std::nullopt;
        }
      },
      event);
}

std::string describe(const HostEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ConnectionRefused>) {
          // Both phrases open a parenthesis, which the one after e.why closes.
          return "refused a connection from " + e.peer + ": " +
                 (e.other_user ? "another user's (" : "its owner is unknown (") + e.why + ")";
        } else if constexpr (std::is_same_v<E, FrameRefused>) {
          return "refused a frame from " + e.peer + ": " + refusal_reason(e);
        } else if constexpr (std::is_same_v<E, ConnectionStalled>) {
          return "dropped the connection from " + e.peer + ": no progress for " +
                 duration_text(e.timeout) + ", after " + std::to_string(e.bytes) + " bytes";
        } else if constexpr (std::is_same_v<E, FrameAbandoned>) {
          return "dropped a frame from " + e.peer +
                 ": its sender gave up waiting before it was stored";
        } else if constexpr (std::is_same_v<E, RepeatsSummarized>) {
          // The kind is used as an index, so kNoiseLabels must keep the order of PeerNoise. With
          // kind too_long, more 3 and seconds 60 the line reads "refused frames above the length
          // limit: and 3 more like it in the last 60 s".
          return std::string(kNoiseLabels[static_cast<std::size_t>(e.kind)]) + ": and " +
                 std::to_string(e.more) + " more like it in the last " + std::to_string(e.seconds) +
                 " s";
        } else if constexpr (std::is_same_v<E, OwnerCheckUnavailable>) {
          return "the peer owner check is unavailable here (" + e.why +
                 "): connections whose owner cannot be told are admitted";
        } else if constexpr (std::is_same_v<E, ConnectionsFull>) {
          return "holding " + std::to_string(e.held) +
                 " connections, as many as the host may: new ones wait until others end";
        } else if constexpr (std::is_same_v<E, InFlightFull>) {
          return std::to_string(e.bytes) +
                 " bytes of frames in flight, as many as the host may hold: reading waits until "
                 "frames are stored or dropped";
        } else if constexpr (std::is_same_v<E, AcceptFailed>) {
          return "cannot accept connections: " + e.error;
        } else if constexpr (std::is_same_v<E, WaitFailed>) {
          return "waiting for connections failed: " + e.error;
        } else if constexpr (std::is_same_v<E, SpoolBusy>) {
          return "the spool is busy, retrying: " + e.error;
        } else if constexpr (std::is_same_v<E, StoreFailed>) {
          return "cannot store " + std::to_string(e.frames) +
                 " message(s), resetting them until a store succeeds again: " + e.error;
        } else if constexpr (std::is_same_v<E, PerchLost>) {
          return "the perch directory was removed or replaced; resetting " +
                 std::to_string(e.frames) + " frame(s) and stopping";
        } else if constexpr (std::is_same_v<E, StoppedUnfinished>) {
          return "stopped with " + std::to_string(e.frames) + " frame(s) not stored; reset";
        } else if constexpr (std::is_same_v<E, UnregisterFailed>) {
          return "could not remove the registry row of " + e.id + ": " + e.error;
        } else {
          // A type added to HostEvent without a branch above stops the build here, whereas
          // noise_of would quietly treat it as no noise.
          static_assert(kAlwaysFalse<E>, "every event has its line");
        }
      },
      event);
}

}  // namespace kelv
