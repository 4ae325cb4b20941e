// Perch directories as running sessions leave them: a record, the ready
// marker, inbox messages. Free of GoogleTest so that test programs can build
// homes with it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelv::testing {

// The text of a valid info.json. pid_json and parent_pid_json are JSON
// values as written ("42", "\"4242\""); no parent_pid key when absent.
std::string perch_record(std::string_view state, std::string_view pid_json,
                         std::optional<std::string_view> parent_pid_json = std::nullopt);
std::string perch_record(std::string_view state, std::uint32_t pid,
                         std::optional<std::uint32_t> parent_pid = std::nullopt);

// Creates dir (and parents), then writes info.json when record is given and
// an empty ready marker when ready is true. False on any failure.
bool make_perch_dir(const std::filesystem::path& dir, std::optional<std::string_view> record,
                    bool ready);

// Every file and directory below root (links not followed), by relative
// UTF-8 path with '/' separators: file content, or "<dir>" / "<link>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace kelv::testing
