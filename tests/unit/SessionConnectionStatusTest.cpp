// The connection's status as a code with its values: the sentence in each language, and the
// engine's own fixed line, which reads as it always has.

#include <gtest/gtest.h>

#include "Localization/L10n.h"
#include "Session/ConnectionStatus.h"

namespace zr {
namespace {

using Code = ConnectionStatusCode;

// Looks the sentence up in the given table, not in whatever language the program currently uses,
// so one test can read the same status in both languages.
std::string inTable(const ConnectionStatus& status, std::span<const L10nEntry> table)
{
    // The lookup passed in is the only source of wording here. Each entry found is copied into a
    // string, which the status text then fills with the status's values.
    return connectionStatusText(status, [table](std::string_view key) { return std::string(textIn(table, key)); });
}

TEST(ConnectionStatus, ReadsInBothLanguagesWithItsValues)
{
    // The values inside a status are positional: the first fills %1 and the second %2. For
    // example, {"3", "15"} becomes "attempt 3/15", so swapping them would still compile but give
    // the wrong sentence.
    struct Row {
        ConnectionStatus status;
        const char* english;
        const char* vietnamese;
        bool fixedInVietnamese; // the engine's own line
    };
    const Row rows[] = {
        {{Code::none, {}}, "", "", false},
        {{Code::connectingDirect, {"192.168.1.20", "49810"}}, "Connecting directly to 192.168.1.20:49810…",
            "Đang kết nối trực tiếp tới 192.168.1.20:49810…", false},
        {{Code::connectingRelay, {"127.0.0.1"}}, "Connecting via Internet Relay (127.0.0.1)…",
            "Đang kết nối qua Internet Relay (127.0.0.1)…", false},
        {{Code::openingTunnel, {}}, "Opening encrypted tunnel…", "Đang mở kênh mã hóa…", false},
        {{Code::awaitingApproval, {"Studio", "482 913"}}, "Waiting for approval on Studio (SAS: 482 913)",
            "Đang chờ Studio chấp nhận (SAS: 482 913)", false},
        {{Code::authenticating, {"Studio"}}, "Authenticating with Studio…", "Đang xác thực với Studio…", false},
        {{Code::connected, {}}, "Connected", "Đã kết nối", false},
        {{Code::reconnecting, {"3", "15"}}, "Reconnecting automatically… (attempt 3/15)",
            "Đang tự động kết nối lại… (lần 3/15)", true},
        {{Code::gaveUp, {"15"}}, "Could not reconnect after 15 attempts — press Reconnect Now.",
            "Không thể tự nối lại sau 15 lần thử — bấm Kết nối lại ngay.", true},
        {{Code::networkRestored, {}}, "Network restored — reconnecting automatically…",
            "Mạng vừa khôi phục — đang tự động kết nối lại…", true},
        // A failure's reason is shown as given.
        {{Code::failed, {"Connection refused"}}, "Connection refused", "Connection refused", false},
        // A value is put in as it is, never read for placeholders itself.
        {{Code::awaitingApproval, {"PC %2 100%", "1"}}, "Waiting for approval on PC %2 100% (SAS: 1)",
            "Đang chờ PC %2 100% chấp nhận (SAS: 1)", false},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message by its English sentence; for the row with no status
        // that name is empty.
        SCOPED_TRACE(row.english);
        EXPECT_EQ(inTable(row.status, englishStrings()), row.english);
        EXPECT_EQ(inTable(row.status, vietnameseStrings()), row.vietnamese);
        // The fixed line takes no table. It is Vietnamese for the three reconnecting rows and
        // English for the others, so a new code needs its flag set to match.
        EXPECT_EQ(connectionStatusFixedText(row.status), row.fixedInVietnamese ? row.vietnamese : row.english);
    }
}

TEST(ConnectionStatus, PlaceholdersWithoutValuesStayAsWritten)
{
    // Only %1 has a value. %2 and %3 keep their digits, and the percent sign after %3 stays as
    // ordinary text.
    EXPECT_EQ(withArguments("%1 of %2 (%3%)", {"a"}), "a of %2 (%3%)");
    // A percent sign followed by a space, or standing last in the text, is not a placeholder and
    // must survive even when a value is available.
    EXPECT_EQ(withArguments("100% %", {"a"}), "100% %");
    // Placeholders count from 1, so %0 is plain text. The %1 right after it must still be found,
    // which gives "%0x".
    EXPECT_EQ(withArguments("%0%1", {"x"}), "%0x");
}

} // namespace
} // namespace zr
