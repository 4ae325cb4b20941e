// Floors: for each measured operation, the same observable result produced
// with the least work that operation's rules allow, written straight on POSIX
// file calls and the SQLite C API with no layer of our own in between. A
// benchmark divides our time by its floor's, so the ratio says what our code
// adds on top of the work that cannot be avoided.
//
// What the rules leave no room to skip, every floor does as well:
//   - the home is found afresh from KELV_HOME on every call;
//   - a record is read and parsed once for its state, again for its pid and
//     a third time for its parent pid (nothing is cached within a call);
//   - each spool and registry use opens its own connection, sets the busy
//     timeout and the WAL journal, runs CREATE TABLE IF NOT EXISTS and, for a
//     spool, both migration statements, and closes again; closing the last
//     connection of a WAL database checkpoints and removes its -wal and -shm
//     files, which is part of every such call too.
// What the rules leave open, a floor does the cheapest way: it takes each
// entry's type from the directory listing, opens files relative to the
// veskery directory, and opens a spool without first looking for its perch
// directory. Where a floor does less than the rules ask, it errs on the fast
// side, so it stays a lower bound: it parses records and trims bodies only as
// far as the benchmark fixtures need (no validation, ASCII white space) and
// treats every directory name as valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/perch_record.h"
#include "vesk/outcomes.h"

namespace kelv::bench {

// list_result(false, false, false) for the home named by KELV_HOME.
ListOutcome floor_list_result();

// send_result to a perch whose directory exists and that is not live, with
// no registry row for it: the message goes into its spool.
SendOutcome floor_send_result(std::string_view target, std::string_view sender,
                              std::string_view body);

// pending_count of a perch of the home named by KELV_HOME; -1 on error.
std::int64_t floor_pending_count(std::string_view perch_id);

// parse_perch_record for a record shaped like the fixtures' (every field, in
// declared order, plain strings without escapes).
InfoJson floor_parse_record(std::string_view text);

// to_json of a ListOutcome.
std::string floor_to_json(const ListOutcome& outcome);

// receive of every pending message of a perch whose directory exists: the
// JSON line vesk recv prints (without its line feed) built while the spool's
// write lock is held, the rows marked taken, and the .has-messages marker
// removed when nothing is left. Empty on error.
std::string floor_receive(std::string_view perch_id);

}  // namespace kelv::bench
