#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/db.hpp"

namespace vindo::test {

// The single number `sql` selects, read on a reader; -1 (and a test failure) when it fails.
inline std::int64_t count_of(Db& db, const std::string& sql)
{
    auto n = with_reader(db, [&](DbConn& conn) -> Result<std::int64_t> {
        TRY_ASSIGN(Statement stmt, conn.prepare(sql));
        TRY(stmt.step_row());
        return stmt.int64(0);
    });
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
}

} // namespace vindo::test
