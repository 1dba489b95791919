/*
 * Checks the English and Vietnamese string tables row by row, straight from the spans that
 * englishStrings() and vietnameseStrings() return, with no manager in between. The first test ties
 * both tables to one key list in one order, and the language test builds on that by pairing rows
 * by index. The others find their rows by key through textOf, which reports a missing row itself.
 * The tests share constant lists and no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Localization/L10n.h"
#include "Localization/LocalizationManager.h"
#include "Models/DeviceModels.h"
#include "Support/Text.h"

namespace zr {
namespace {

// Every key, in table order.
const char* const expectedKeys[] = {
    "app.name",
    "app.tagline",
    "app.brand",
    "nav.home",
    "nav.devices",
    "nav.sharing",
    "nav.files",
    "nav.sessions",
    "nav.settings",
    "nav.help",
    "status.online",
    "status.offline",
    "status.connecting",
    "status.connected",
    "status.reconnecting",
    "status.disconnected",
    "status.error",
    "status.agent_ready",
    "status.agent_paused",
    "status.listener_failed",
    "status.keyring_locked",
    "status.lan_direct",
    "status.relay_wan",
    "dash.welcome",
    "dash.subtitle",
    "dash.this_mac",
    "dash.device_id",
    "dash.copy_id",
    "dash.copied",
    "dash.quick_connect",
    "dash.enter_id_placeholder",
    "dash.unattended_pass_placeholder",
    "dash.connect",
    "dash.disconnect",
    "dash.add_device",
    "dash.search_devices",
    "dash.online_devices",
    "dash.total_devices",
    "dash.recent_sessions",
    "dash.discovered_lan",
    "dash.saved_devices",
    "dash.no_devices_title",
    "dash.no_devices_desc",
    "dash.allow_incoming",
    "dash.unattended_ready",
    "dash.unattended_off",
    "dash.host_password",
    "inspector.title",
    "inspector.select_prompt",
    "inspector.preview",
    "inspector.info",
    "inspector.current_session",
    "inspector.quick_actions",
    "inspector.os",
    "inspector.arch",
    "inspector.last_seen",
    "inspector.trust",
    "inspector.trusted",
    "inspector.unverified",
    "inspector.endpoint",
    "inspector.password",
    "inspector.password_saved",
    "inspector.password_not_saved",
    "inspector.unknown",
    "action.connect_now",
    "action.favorite",
    "action.unfavorite",
    "action.rename",
    "action.revoke_trust",
    "action.remove",
    "action.cancel",
    "action.save",
    "action.approve",
    "action.deny",
    "action.close",
    "device.open_viewer",
    "device.stop",
    "device.edit_password_ip",
    "device.edit_host_password_ip",
    "device.connect_with_password",
    "device.edit_title",
    "device.name_label",
    "device.target_label",
    "device.target_placeholder",
    "device.password_label",
    "device.clear_saved",
    "device.password_placeholder",
    "device.static_host_label",
    "device.static_port_label",
    "connect.title",
    "connect.password_label",
    "connect.password_placeholder",
    "connect.save_password",
    "connect.manual_approval",
    "connect.with_password",
    "host.title",
    "host.alias_label",
    "host.password_label",
    "host.saved",
    "perm.banner_title",
    "perm.banner_desc",
    "perm.setup_btn",
    "perm.screen_recording",
    "perm.screen_desc",
    "perm.accessibility",
    "perm.accessibility_desc",
    "perm.granted",
    "perm.missing",
    "perm.open_settings",
    "perm.recheck",
    "perm.note",
    "perm.what_needed",
    "perm.screen_guidance",
    "perm.input_guidance",
    "session.toolbar_quality",
    "session.toolbar_fullscreen",
    "session.toolbar_zoom",
    "session.toolbar_input",
    "session.toolbar_clipboard",
    "session.toolbar_files",
    "session.toolbar_hide",
    "session.toolbar_show",
    "session.view_only",
    "session.full_control",
    "session.scale_fit",
    "session.scale_actual",
    "session.sas_label",
    "session.waiting_frame",
    "session.reconnecting_banner",
    "session.kill_hint",
    "session.lost_reconnecting",
    "session.interrupted",
    "session.ended",
    "session.exit",
    "session.exit_tip",
    "session.reconnect",
    "session.reconnect_tip",
    "session.reconnect_now",
    "session.exit_viewer",
    "session.input_mouse",
    "session.input_touch",
    "quality.auto",
    "quality.high",
    "quality.balanced",
    "quality.lowBandwidth",
    "incoming.title",
    "incoming.subtitle",
    "incoming.caller",
    "incoming.sas_verify",
    "incoming.trust_checkbox",
    "incoming.approve_btn",
    "incoming.deny_btn",
    "incoming.approve_wait",
    "files.title",
    "files.subtitle",
    "files.drop_hint",
    "files.choose_file",
    "files.no_session",
    "files.active_transfers",
    "files.history",
    "files.empty_history",
    "files.direction_send",
    "files.direction_receive",
    "files.verified",
    "files.cancelled",
    "files.failed",
    "files.show_in_folder",
    "files.folder_not_opened",
    "sharing.title",
    "sharing.subtitle",
    "sharing.share_id_card",
    "sharing.share_desc",
    "sharing.trusted_peers",
    "sharing.no_trusted",
    "sessions.title",
    "sessions.subtitle",
    "sessions.active",
    "sessions.none_active",
    "sessions.history",
    "sessions.audit_log",
    "sessions.empty",
    "sessions.clear_history",
    "sessions.audit_count",
    "sessions.interrupted",
    "settings.general",
    "settings.devices",
    "settings.security",
    "settings.privacy",
    "settings.connection",
    "settings.display",
    "settings.file_transfer",
    "settings.clipboard",
    "settings.language",
    "settings.about",
    "settings.device_name",
    "settings.launch_at_login",
    "settings.allow_remote_access",
    "settings.unattended_title",
    "settings.unattended_desc",
    "settings.set_passphrase",
    "settings.clear_passphrase",
    "settings.passphrase_too_short",
    "settings.passphrase_saved",
    "settings.passphrase_placeholder",
    "settings.relay_host",
    "settings.relay_port",
    "settings.relay_tls",
    "settings.direct_port",
    "settings.auto_reconnect",
    "settings.default_quality",
    "settings.max_file_mb",
    "settings.clipboard_enable",
    "settings.clipboard_privacy_note",
    "settings.analytics_enable",
    "settings.analytics_note",
    "settings.regenerate_identity",
    "help.title",
    "help.quickstart",
    "help.shortcuts",
    "help.security_model",
    "help.contact",
    "err.invalid_id",
    "err.auth_failed",
    "err.rate_limited",
    "err.network",
    "err.permission_screen",
    "err.permission_accessibility",
    "progress.connecting",
    "progress.awaiting_approval",
    "progress.failed",
    "progress.verify_sas",
    "progress.enter_password",
    "progress.cancel",
    "conn.connecting_direct",
    "conn.connecting_relay",
    "conn.opening_tunnel",
    "conn.awaiting_approval",
    "conn.authenticating",
    "conn.reconnecting",
    "conn.gave_up",
    "conn.network_restored",
    "toast.copied_id",
    "toast.incoming_enabled",
    "toast.incoming_paused",
    "toast.launch_at_login_updated",
    "toast.autostart_failed",
    "toast.identity_failed",
    "toast.relay_port_invalid",
    "toast.direct_port_taken",
    "toast.direct_port_invalid",
    "toast.ports_saved",
    "toast.not_saved",
    "toast.local_files_only",
    "toast.host_saved",
    "toast.password_cleared",
    "toast.trust_revoked",
    "toast.device_removed",
    "toast.disconnected",
    "toast.host_setup_saved",
};

// Rows whose texts are fixed word for word.
struct FixedRow {
    // Has to be present in both tables: each row is looked up once in English and once in
    // Vietnamese, and a key missing from either is reported by textOf.
    const char* key;
    // Compared with the English row character for character, so a changed space, dash or ellipsis
    // counts as a changed text.
    const char* english;
    // Compared in the same way with the Vietnamese row. For names such as "app.brand" it repeats
    // the English text, and those keys are also listed in sameInBothLanguages.
    const char* vietnamese;
};
// A selection of the keys, in no order that matters. A key outside it, such as
// "status.keyring_locked", still has its place, its UTF-8 and its difference between the languages
// checked by the other tests, but not its wording in this file. Rewording one of these rows means
// changing the string table and this list together.
const FixedRow fixedRows[] = {
    {"app.name", "Zorvane", "Zorvane"},
    {"app.tagline", "Remote Anywhere. Securely. Simply.", "Remote Anywhere. Securely. Simply."},
    {"app.brand", "Aldermoor", "Aldermoor"},
    {"nav.home", "Home", "Trang chủ"},
    {"nav.devices", "My Devices", "Thiết bị của tôi"},
    {"nav.sharing", "Sharing & Trust", "Chia sẻ & Tin cậy"},
    {"nav.files", "File Transfer", "Truyền tệp"},
    {"nav.sessions", "Sessions", "Phiên kết nối"},
    {"nav.settings", "Settings", "Cài đặt"},
    {"nav.help", "Help", "Trợ giúp"},
    {"status.online", "Online", "Trực tuyến"},
    {"status.offline", "Offline", "Ngoại tuyến"},
    {"status.connecting", "Connecting…", "Đang kết nối…"},
    {"status.connected", "Connected", "Đã kết nối"},
    {"status.reconnecting", "Reconnecting…", "Đang kết nối lại…"},
    {"status.disconnected", "Disconnected", "Đã ngắt kết nối"},
    {"status.error", "Connection Error", "Lỗi kết nối"},
    {"status.agent_ready", "Host Agent Ready", "Agent sẵn sàng nhận kết nối"},
    {"status.agent_paused", "Remote Access Paused", "Đã tạm dừng truy cập từ xa"},
    {"status.lan_direct", "Direct LAN", "Trực tiếp LAN"},
    {"status.relay_wan", "Relay Server", "Máy chủ Relay"},
    {"dash.enter_id_placeholder", "Enter Device ID (ZN-XXX-XXX-XXX)", "Nhập Device ID (ZN-XXX-XXX-XXX)"},
    {"dash.unattended_ready", "Unattended Access Enabled", "Đã bật truy cập 24/7 (Unattended)"},
    {"action.connect_now", "Connect Now", "Kết nối ngay"},
    {"action.favorite", "Favorite", "Yêu thích"},
    {"action.unfavorite", "Unfavorite", "Bỏ yêu thích"},
    {"action.rename", "Rename Device", "Đổi tên thiết bị"},
    {"action.revoke_trust", "Revoke Trust", "Thu hồi tin cậy"},
    {"action.remove", "Remove Device", "Xóa thiết bị"},
    {"action.cancel", "Cancel", "Hủy"},
    {"action.save", "Save", "Lưu"},
    {"action.approve", "Approve", "Chấp nhận"},
    {"action.deny", "Deny", "Từ chối"},
    {"action.close", "Close", "Đóng"},
    {"session.scale_actual", "Actual Size (1:1)", "Kích thước gốc (1:1)"},
    {"quality.auto", "Auto (Full HD 1080p · Sharp)", "Tự động (Full HD 1080p · Sắc nét)"},
    {"quality.high", "Ultra Retina (2.5K · 12 Mbps)", "Siêu nét 2.5K (Retina 1:1)"},
    {"quality.balanced", "Balanced (1600px · 24 FPS)", "Cân bằng (1600px · 24 FPS)"},
    {"quality.lowBandwidth", "Low Bandwidth (720p · 15 FPS)", "Mạng yếu (720p · 15 FPS)"},
    {"incoming.subtitle", "Verify the caller and 6-digit security code before approving control of your computer.",
        "Kiểm tra tên thiết bị và mã bảo mật 6 số trước khi cho phép điều khiển máy tính của bạn."},
    {"files.subtitle", "Encrypted, SHA-256 verified bidirectional transfer saved safely to ~/Downloads/ZR Remote.",
        "Truyền tệp 2 chiều được mã hóa, kiểm tra toàn vẹn SHA-256 và lưu an toàn tại ~/Downloads/ZR Remote."},
    {"files.verified", "SHA-256 Verified", "Đã xác thực SHA-256"},
    {"sharing.subtitle", "Manage trusted devices, unattended access security, and invite links.",
        "Quản lý thiết bị tin cậy, truy cập 24/7 và chia sẻ quyền điều khiển."},
    {"settings.unattended_desc",
        "Allows connecting without manual approval using a strong passphrase (min. 10 chars). Stored as PBKDF2-SHA256 "
        "hash in the keyring (Secret Service).",
        "Cho phép kết nối 24/7 không cần bấm duyệt bằng mật khẩu mạnh (tối thiểu 10 ký tự). Lưu dạng băm PBKDF2-SHA256 "
        "trong keyring (Secret Service)."},
    {"settings.passphrase_too_short", "Passphrase must be at least 10 characters.",
        "Mật khẩu phải có ít nhất 10 ký tự."},
    {"settings.relay_tls", "Use TLS 1.3 for Relay Connection", "Dùng mã hóa TLS 1.3 cho kết nối Relay"},
    {"err.invalid_id", "Please enter a valid Device ID or host:port.",
        "Vui lòng nhập Device ID hoặc địa chỉ host:port hợp lệ."},
    {"err.auth_failed", "Authentication failed or rejected by host.",
        "Xác thực thất bại hoặc máy đích đã từ chối kết nối."},
    {"err.rate_limited", "Too many failed attempts. Temporarily locked out.",
        "Quá nhiều lần thử sai. Đã tạm khóa bảo vệ."},
    {"err.network", "Unable to reach remote device or relay server.",
        "Không thể kết nối tới thiết bị đích hoặc máy chủ Relay."},
    {"err.permission_screen", "Screen Recording permission is required on the host computer.",
        "Máy đích cần cấp quyền Ghi màn hình (Screen Recording)."},
    {"err.permission_accessibility", "Accessibility permission is required to control mouse & keyboard.",
        "Máy đích cần cấp quyền Trợ năng (Accessibility) để điều khiển chuột & bàn phím."},
};

// The rows that read the same in both languages (the file manager's button keeps one label; the
// device-ID placeholder is one sample in both).
const std::set<std::string_view> sameInBothLanguages{"app.name", "app.tagline", "app.brand",
    "session.toolbar_clipboard", "settings.clipboard", "files.show_in_folder", "device.target_placeholder"};

// group.item: lower-case words, the item's joined by underscores.
bool wellFormedKey(std::string_view key)
{
    // Splits at the first dot. A second dot then lands in the item, where it is neither a letter
    // nor an underscore, so "a.b.c" is refused without a separate check.
    const auto dot = key.find('.');
    // Refuses a key with no dot, with nothing before it or with nothing after it. For "dash." the
    // dot is at 4 and the size is 5, so 4 + 1 equals the size. This has to come before the checks
    // below: all_of is true for an empty range, and front() and back() on an empty view are
    // undefined.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) {
        return false;
    }
    // For "dash.copy_id" the dot is at 4, so the group is the first four characters, "dash", and
    // the item starts at 5, "copy_id".
    const auto group = key.substr(0, dot);
    const auto item = key.substr(dot + 1);
    // A plain range test keeps the answer independent of the locale, unlike std::islower, and also
    // refuses digits, capitals and the bytes of non-ASCII characters.
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    // The group takes letters alone, while the item may also hold underscores, though not at
    // either end: "copy_id" passes, "_id" and "copy_" do not. The capital in "lowBandwidth" makes
    // that key fail.
    return std::all_of(group.begin(), group.end(), lower)
        && std::all_of(item.begin(), item.end(), [&](char c) { return lower(c) || c == '_'; }) && item.front() != '_'
        && item.back() != '_';
}

// Finds a row's text by a linear search, which makes the callers independent of row order. The
// result is a view of the text in the row, not a copy, and stays valid as long as the table's
// storage does.
std::string_view textOf(std::span<const L10nEntry> table, std::string_view key)
{
    for (const auto& row : table) {
        if (row.key == key) {
            return row.text;
        }
    }
    // A missing key is recorded as a failure with its name, and the test goes on. ASSERT and FAIL
    // can't be used here because they return without a value and this function has one to return.
    // The empty view handed back usually fails the caller's own check too, so one missing row can
    // show up as two failures.
    ADD_FAILURE() << "no row " << key;
    return {};
}

// Adding, removing or moving a key has to be done in both tables and in expectedKeys at the same
// position, with l10nRowCount matching the new length.
TEST(StringTables, HoldTheSameKeysInTableOrderWithoutDuplicates)
{
    const auto english = englishStrings();
    const auto vietnamese = vietnameseStrings();
    // These three are ASSERT because the loop below indexes the key list and both tables up to
    // l10nRowCount. With EXPECT a shorter one would be reported and then read past its end.
    ASSERT_EQ(std::size(expectedKeys), l10nRowCount);
    ASSERT_EQ(english.size(), l10nRowCount);
    ASSERT_EQ(vietnamese.size(), l10nRowCount);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < l10nRowCount; ++i) {
        SCOPED_TRACE(expectedKeys[i]);
        // Comparing position by position checks the order as well as the content: two swapped rows
        // fail at both places, even though the set of keys is unchanged.
        EXPECT_EQ(english[i].key, expectedKeys[i]);
        EXPECT_EQ(vietnamese[i].key, expectedKeys[i]);
        // insert gives false in second when the key is already in the set. Collecting the English
        // keys is enough, since the Vietnamese ones are held to the same expected key at each
        // index.
        EXPECT_TRUE(seen.insert(english[i].key).second) << "duplicate";
        // "quality.lowBandwidth" is the one key let through despite its capital letter. Keys in
        // that group are put together from the presets' raw values in the last test, so their
        // spelling follows those values and not the naming rule.
        EXPECT_TRUE(english[i].key == "quality.lowBandwidth" || wellFormedKey(english[i].key));
    }
}

// Pairs the tables by index, so row i must carry the same key in both and each must have
// l10nRowCount rows, as the test above requires. Whether a text is in its own language is judged
// by comparing the pair: the two must differ unless the key is listed as the same in both.
TEST(StringTables, EveryTextIsWrittenInItsOwnLanguage)
{
    const auto english = englishStrings();
    const auto vietnamese = vietnameseStrings();
    for (std::size_t i = 0; i < l10nRowCount; ++i) {
        SCOPED_TRACE(english[i].key);
        // Two empty texts would be equal to each other, so the comparison below can't stand in for
        // this check; for a key in sameInBothLanguages it would even pass.
        EXPECT_FALSE(english[i].text.empty());
        EXPECT_FALSE(vietnamese[i].text.empty());
        // A text can be non-empty and still contain a broken byte sequence. Vietnamese letters
        // take more than one byte, two for "đ" and three for "ậ", so a text cut in the middle of
        // one would pass the checks above and fail here.
        EXPECT_TRUE(isValidUtf8(english[i].text));
        EXPECT_TRUE(isValidUtf8(vietnamese[i].text));
        // Compares two yes-or-no answers, so it fails in both directions. "nav.home" gives false
        // and false, "settings.clipboard" true and true. An English text copied into the
        // Vietnamese table gives true against false, and a listed key whose texts have come to
        // differ gives false against true.
        EXPECT_EQ(english[i].text == vietnamese[i].text, sameInBothLanguages.contains(english[i].key));
    }
}

// Reads both tables by key, so moving a row leaves this test untouched and a failure here points
// to wording or to a missing key.
TEST(StringTables, FixedRowsReadWordForWord)
{
    for (const auto& row : fixedRows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(textOf(englishStrings(), row.key), row.english);
        EXPECT_EQ(textOf(vietnameseStrings(), row.key), row.vietnamese);
    }
}

// The minimum length is spelled out in three texts per language, and this keeps the six in
// agreement. The 10 is written into the test and not taken from a constant, so a different minimum
// has to be changed here along with the texts.
TEST(StringTables, PassphraseTextsGiveTheOneMinimumOfTenCharacters)
{
    for (const char* key :
        {"settings.passphrase_placeholder", "settings.unattended_desc", "settings.passphrase_too_short"}) {
        SCOPED_TRACE(key);
        // Looks for the digits inside the text and leaves the wording around them free: "Min 10
        // characters…" has them at position 4. If the row is missing, textOf returns an empty
        // view, find gives npos and this check fails as well.
        EXPECT_NE(textOf(englishStrings(), key).find("10"), std::string_view::npos);
        EXPECT_NE(textOf(vietnameseStrings(), key).find("10"), std::string_view::npos);
    }
}

// Covers keys that are joined at run time from a prefix and a value defined elsewhere. Such a key
// doesn't appear whole where it is used, so a search for it in the code would not show that
// renaming a value leaves it without a text.
TEST(StringTables, KeysBuiltFromOtherVocabulariesExist)
{
    // Holds std::string and not views, because the joined keys are temporaries and a view of one
    // would dangle as soon as its statement ended.
    std::vector<std::string> keys;
    // The statuses come from the enum's own list, so a case added to that list is checked here
    // without an edit and fails until both tables have a "status." row for its raw value.
    for (const auto status : allCases<DeviceStatus>()) {
        // The conversion to std::string is needed because a string literal and a string_view can't
        // be joined with +.
        keys.push_back("status." + std::string(rawValue(status)));
    }
    for (const auto preset : allCases<QualityPreset>()) {
        keys.push_back("quality." + std::string(rawValue(preset)));
    }
    // These names are typed out, unlike the two enum-driven groups above. They match the seven
    // "nav." rows in expectedKeys, so a new section needs an entry here as well as its table rows.
    for (const char* section : {"home", "devices", "sharing", "files", "sessions", "settings", "help"}) {
        keys.push_back(std::string("nav.") + section);
    }
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // A key without a row is reported by name inside textOf and then fails here on the empty
        // view; a row that exists but has no text fails here alone.
        EXPECT_FALSE(textOf(englishStrings(), key).empty());
        EXPECT_FALSE(textOf(vietnameseStrings(), key).empty());
    }
}

} // namespace
} // namespace zr
