// Saying a thing once for as long as it goes on, so that a condition that
// lasts (a busy spool, a full connection table) or a flood a peer causes
// does not flood whoever reads the host's lines. Both helpers only decide;
// the caller tells.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/host_events.h"

namespace kelv {

// A condition's spell: it begins when the condition is first seen to hold
// and ends when it is first seen not to. Told once, at the beginning.
class OncePerSpell {
 public:
  // Notes whether the condition holds now; true when that begins a spell.
  bool begins(bool holds) noexcept {
    const bool first = holds && !holding_;
    holding_ = holds;
    return first;
  }

 private:
  bool holding_ = false;
};

// What a peer can cause at will, told at most once a second for each kind:
// the first event of a kind at once, the rest of that second only counted;
// when the next second begins (or the host stops) one summary says how many
// more came. A kind that stays quiet for a whole second starts afresh.
class NoiseBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSpell = std::chrono::seconds(1);

  // What to tell for an event of the kind now: first the summary of its
  // second when that is over, then the event itself unless its kind has had
  // its line this second (it is only counted then).
  struct Verdict {
    std::optional<RepeatsSummarized> summary;
    bool tell;
  };
  Verdict take(PeerNoise kind, Clock::time_point now) {
    Verdict verdict{roll(static_cast<std::size_t>(kind), now, false), false};
    Spell& spell = spells_[static_cast<std::size_t>(kind)];
    if (spell.active) {
      ++spell.more;
    } else {
      spell = Spell{true, now, 0};
      verdict.tell = true;
    }
    return verdict;
  }

  // The summaries of the seconds that are over by now (`ending`: of every
  // spell, as the host stops).
  std::vector<RepeatsSummarized> due(Clock::time_point now, bool ending) {
    std::vector<RepeatsSummarized> out;
    for (std::size_t i = 0; i < kPeerNoiseKinds; ++i) {
      if (auto summary = roll(i, now, ending)) out.push_back(*summary);
    }
    return out;
  }

  // When the next summary is due; max() when none is.
  Clock::time_point next_due() const {
    auto next = Clock::time_point::max();
    for (const Spell& spell : spells_) {
      if (spell.active && spell.more > 0) next = std::min(next, spell.since + kSpell);
    }
    return next;
  }

 private:
  struct Spell {
    bool active = false;
    Clock::time_point since{};  // when the current second of the spell began
    std::uint64_t more = 0;     // events not told since then
  };

  // Ends the kind's second when it is over by now: a summary when more came,
  // else the spell ends and the kind's next event starts afresh.
  std::optional<RepeatsSummarized> roll(std::size_t i, Clock::time_point now, bool ending) {
    Spell& spell = spells_[i];
    if (!spell.active || (!ending && now < spell.since + kSpell)) return std::nullopt;
    if (spell.more == 0) {
      spell.active = false;
      return std::nullopt;
    }
    const auto seconds = std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::seconds>(now - spell.since).count());
    RepeatsSummarized summary{static_cast<PeerNoise>(i), spell.more, seconds};
    spell.since = now;
    spell.more = 0;
    if (ending) spell.active = false;
    return summary;
  }

  std::array<Spell, kPeerNoiseKinds> spells_{};
};

}  // namespace kelv
