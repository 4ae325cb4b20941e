// Direct reads and writes of a database file for tests that set up or check
// rows behind the stores' back. Each call opens its own connection, without
// pragmas and without creating the file; a failure fails the running test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::testing {

void exec_sql(const std::filesystem::path& db, const std::string& sql);

// Column 0 of the first row.
std::int64_t query_int(const std::filesystem::path& db, std::string_view sql);
std::string query_text(const std::filesystem::path& db, std::string_view sql);

// Column 0 of every row, as text.
std::vector<std::string> query_texts(const std::filesystem::path& db, std::string_view sql);

}  // namespace kelv::testing
