// Naming a database store: what is a URI, and a URI shown without its
// password.

#include "store/StoreName.h"
#include "store/postgres/Postgres.h"

#include <gtest/gtest.h>

namespace {

using store::StoreName;

TEST(PostgresUri, IsOnlyAPostgresqlOrPostgresScheme)
{
    const std::pair<const char*, bool> cases[] = {
        {"postgresql://db.example.org/crashes", true},
        {"postgres://db.example.org/crashes", true},
        {"postgresql:///crashes?host=/run/postgresql", true},
        {"/var/lib/crash-reports", false},
        {"postgresql", false},
        {"reports/postgresql://x", false},
        {"mysql://db.example.org/crashes", false},
    };
    for (const auto& [store, isUri] : cases) {
        EXPECT_EQ(StoreName(store).isDatabase(), isUri) << store;
    }
}

TEST(PostgresUri, IsShownWithoutItsPassword)
{
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://collector:s3cret@db.example.org:5432/crashes",
         "postgresql://collector:***@db.example.org:5432/crashes"},
        {"postgres://collector:s3cret@db1:5432,db2:5432/crashes?target_session_attrs=read-write",
         "postgres://collector:***@db1:5432,db2:5432/crashes?target_session_attrs=read-write"},
        {"postgresql://collector@db/crashes?sslmode=require&password=s3cret",
         "postgresql://collector@db/crashes?sslmode=require&password=***"},
        {"postgresql://collector:p%40ss@db/crashes", "postgresql://collector:***@db/crashes"},
        {"postgresql://collector@db/crashes", "postgresql://collector@db/crashes"},
        {"postgresql://db/we@ird?password=x&user=u", "postgresql://db/we@ird?password=***&user=u"},
        {"/srv/reports:with@signs", "/srv/reports:with@signs"},
        // Every spelling of a password parameter that libpq reads.
        {"postgresql://db/crashes?pass%77ord=s3cret", "postgresql://db/crashes?pass%77ord=***"},
        {"postgresql://db/crashes?%70assword=s3cret&sslmode=require",
         "postgresql://db/crashes?%70assword=***&sslmode=require"},
        {"postgresql://db/crashes?%70%61%73%73%77%6F%72%64=s3cret", "postgresql://db/crashes?%70%61%73%73%77%6F%72%64=***"},
        {"postgresql://db/crashes?sslmode=verify-full&sslpassword=s3cret",
         "postgresql://db/crashes?sslmode=verify-full&sslpassword=***"},
        {"postgresql://db/crashes?ssl%70assword=s3cret", "postgresql://db/crashes?ssl%70assword=***"},
        {"postgresql://db/crashes?passwordx=kept&xpassword=kept", "postgresql://db/crashes?passwordx=kept&xpassword=kept"},
    };
    for (const auto& [uri, shown] : cases) {
        EXPECT_EQ(StoreName(uri).shown(), shown) << uri;
    }
}

TEST(PostgresUri, IsCheckedBeforeAnyConnection)
{
    EXPECT_EQ(store::pg::checkUri(StoreName("postgresql://collector@db.example.org/crashes")), "");
    const std::string error = store::pg::checkUri(StoreName("postgresql://u:s3cret@db/crashes?nonsense=1"));
    EXPECT_TRUE(error.starts_with("invalid database URI postgresql://u:***@db/crashes?nonsense=1: ")) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    // A password that does not decode is not quoted back either.
    for (const char* uri : {"postgresql://u@db/crashes?password=s3cret%zz", "postgresql://u:s3cret%zz@db/crashes",
                            "postgresql://u@db/crashes?%70assword=s3cret%zz"}) {
        const std::string undecoded = store::pg::checkUri(StoreName(uri));
        EXPECT_TRUE(undecoded.starts_with("invalid database URI ")) << undecoded;
        EXPECT_EQ(undecoded.find("s3cret"), std::string::npos) << undecoded;
    }
}

}  // namespace
