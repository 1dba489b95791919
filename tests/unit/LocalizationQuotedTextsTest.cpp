// The screens' texts as they are meant to read, word for word, in English and in Vietnamese,
// whatever path a screen takes to them: a changed word in either language fails here.

#include <gtest/gtest.h>

#include "Localization/LocalizationManager.h"
#include "Session/ConnectionStatus.h"
#include "Storage/UserDefaults.h"
#include "Support/MainQueue.h"

namespace zr {
namespace {

// One row gives a table key and the two texts it must produce. The members are plain pointers to
// string literals, which live as long as the program, so the table owns nothing and needs no
// set-up before the tests run.
struct QuotedText {
    // Identifies the row, because texts alone would not: "dash.connect" and "settings.connection"
    // differ in English, "Connect" and "Connection", but share the Vietnamese "Kết nối".
    const char* key;
    // Expected text with AppLanguage::en set. The match is exact, so case, end punctuation and
    // typographic characters count: "Connecting…" ends in the single character …, and three full
    // stops in its place would fail.
    const char* english;
    // Expected text with AppLanguage::vi set. Accented letters have to use the same Unicode form
    // as the string table, since a letter typed as base plus combining mark looks identical on
    // screen but has different bytes and compares unequal.
    const char* vietnamese;
};

// The order follows the screens and carries no meaning, because rows are looked up by key. The
// table is a selection: "nav.home", for one, is not in it, so a key left out has no wording check
// here. Some keys, such as "quality.auto" and "settings.relay_tls", are also in fixedRows of the
// string-table test, so a deliberate rewording of those has to be made in both lists as well as in
// the string table. Long texts are split into adjacent literals that the compiler joins, which is
// why the space at a split sits inside the quotes.
const QuotedText quotedTexts[] = {
    // Dashboard: header, banners, this computer and quick connect
    {"dash.welcome", "Welcome to Zorvane", "Chào mừng đến với Zorvane"},
    {"dash.add_device", "Add Device", "Thêm thiết bị"},
    {"status.connected", "Connected", "Đã kết nối"},
    {"session.sas_label", "Security Code", "Mã bảo mật"},
    {"session.kill_hint", "Press Disconnect or click tray icon to immediately end session.",
        "Bấm Ngắt kết nối hoặc nhấp biểu tượng ở khay hệ thống để kết thúc phiên ngay lập tức."},
    {"dash.disconnect", "Disconnect", "Ngắt kết nối"},
    {"perm.banner_title", "Linux Permissions Required for Remote Host", "Cần cấp quyền Linux cho Host từ xa"},
    {"perm.banner_desc",
        "Grant Screen Recording & Accessibility so authorized controllers can view and control this computer.",
        "Cấp quyền Ghi màn hình & Trợ năng để các máy điều khiển được phép có thể xem và điều khiển máy tính này."},
    {"perm.setup_btn", "Setup Permissions", "Thiết lập quyền"},
    {"dash.this_mac", "This Computer", "Máy tính này"},
    {"status.online", "Online", "Trực tuyến"},
    {"status.offline", "Offline", "Ngoại tuyến"},
    {"dash.copy_id", "Copy ID", "Sao chép mã"},
    {"dash.copied", "Copied", "Đã sao chép"},
    {"dash.allow_incoming", "Allow Incoming Connections", "Cho phép kết nối đến"},
    {"dash.unattended_ready", "Unattended Access Enabled", "Đã bật truy cập 24/7 (Unattended)"},
    {"dash.unattended_off", "Manual Approval Required", "Cần duyệt thủ công"},
    {"dash.quick_connect", "Quick Connect", "Kết nối nhanh"},
    {"dash.enter_id_placeholder", "Enter Device ID (ZN-XXX-XXX-XXX)", "Nhập Device ID (ZN-XXX-XXX-XXX)"},
    {"dash.connect", "Connect", "Kết nối"},
    {"dash.unattended_pass_placeholder", "Unattended passphrase (optional)", "Mật khẩu truy cập 24/7 (không bắt buộc)"},
    {"dash.host_password", "Host & Password", "Tạo Host & Mật khẩu"},
    // Dashboard: tiles, saved devices and the empty view
    {"dash.online_devices", "Online Devices", "Thiết bị trực tuyến"},
    {"dash.total_devices", "Total Devices", "Tổng số thiết bị"},
    {"dash.recent_sessions", "Recent Sessions", "Phiên gần đây"},
    {"dash.saved_devices", "Saved Devices", "Thiết bị đã lưu"},
    {"dash.search_devices", "Search devices by name or ID…", "Tìm thiết bị theo tên hoặc ID…"},
    {"dash.no_devices_title", "No Remote Devices Yet", "Chưa có thiết bị từ xa nào"},
    {"dash.no_devices_desc",
        "Enter a Device ID above, discover computers on your network, or add a trusted computer to start.",
        "Nhập Device ID ở trên, tìm máy tính trong mạng của bạn, hoặc thêm một máy tính tin cậy để bắt đầu."},
    // Device inspector
    {"inspector.title", "Device Inspector", "Trình kiểm tra thiết bị"},
    {"inspector.info", "Device Information", "Thông tin thiết bị"},
    {"inspector.quick_actions", "Quick Actions", "Thao tác nhanh"},
    {"dash.device_id", "Device ID", "Mã thiết bị"},
    {"inspector.os", "Operating System", "Hệ điều hành"},
    {"inspector.arch", "Architecture", "Kiến trúc"},
    {"inspector.trust", "Trust Level", "Mức tin cậy"},
    {"inspector.trusted", "Trusted Peer", "Thiết bị tin cậy"},
    {"inspector.unverified", "Verify on Connect", "Xác minh khi kết nối"},
    {"inspector.endpoint", "Endpoint", "Điểm kết nối"},
    {"inspector.last_seen", "Last Seen", "Hoạt động lần cuối"},
    {"inspector.password", "24/7 Password", "Mật khẩu 24/7"},
    {"inspector.password_saved", "Saved", "Đã lưu keyring"},
    {"inspector.password_not_saved", "Not saved", "Chưa lưu"},
    {"device.edit_password_ip", "Edit Password / Static IP", "Sửa Mật khẩu / IP tĩnh"},
    {"action.connect_now", "Connect Now", "Kết nối ngay"},
    {"action.favorite", "Favorite", "Yêu thích"},
    {"action.unfavorite", "Unfavorite", "Bỏ yêu thích"},
    {"action.rename", "Rename Device", "Đổi tên thiết bị"},
    {"action.revoke_trust", "Revoke Trust", "Thu hồi tin cậy"},
    {"action.remove", "Remove Device", "Xóa thiết bị"},
    {"action.cancel", "Cancel", "Hủy"},
    {"action.save", "Save", "Lưu"},
    {"action.close", "Close", "Đóng"},
    // Add-device and host set-up sheets: one sample alias, the ID placeholder the same in both languages
    {"device.target_placeholder", "ZN-468-701-689 hoặc macmini-dovrik", "ZN-468-701-689 hoặc macmini-dovrik"},
    {"host.alias_label", "Custom Host Alias (e.g. macmini-dovrik — connect without IP)",
        "Tên Host riêng (VD: macmini-dovrik — dùng thay cho IP & Mã thiết bị)"},
    // Connection-status overlay
    {"progress.failed", "Connection Failed", "Kết nối không thành công"},
    {"progress.enter_password", "Enter Password", "Nhập lại mật khẩu"},
    {"progress.awaiting_approval", "Waiting for Host Approval…", "Đang chờ máy đích chấp nhận…"},
    {"progress.connecting", "Connecting…", "Đang kết nối…"},
    {"progress.cancel", "Cancel", "Hủy kết nối"},
    {"progress.verify_sas", "Verify 6-digit SAS code on remote computer", "Đối chiếu mã xác thực 6 số trên máy đích"},
    {"err.network", "Unable to reach remote device or relay server.",
        "Không thể kết nối tới thiết bị đích hoặc máy chủ Relay."},
    // Settings: frame, general, devices, security and privacy
    {"nav.settings", "Settings", "Cài đặt"},
    {"settings.general", "General", "Chung"},
    {"settings.devices", "Devices", "Thiết bị"},
    {"settings.security", "Security", "Bảo mật"},
    {"settings.privacy", "Privacy", "Quyền riêng tư"},
    {"settings.connection", "Connection", "Kết nối"},
    {"settings.display", "Display", "Hiển thị"},
    {"settings.file_transfer", "File Transfer", "Truyền tệp"},
    {"settings.clipboard", "Clipboard", "Clipboard"},
    {"settings.language", "Language", "Ngôn ngữ"},
    {"settings.about", "About", "Giới thiệu"},
    {"settings.device_name", "This Computer Display Name", "Tên hiển thị của máy tính này"},
    {"settings.allow_remote_access", "Accept Incoming Remote Connections", "Chấp nhận kết nối điều khiển từ xa"},
    {"settings.launch_at_login", "Launch Zorvane at Linux Login", "Khởi động Zorvane khi đăng nhập Linux"},
    {"toast.launch_at_login_updated", "Updated Launch at Login", "Đã cập nhật khởi động cùng Linux"},
    {"toast.autostart_failed", "Enable Zorvane in Settings → Startup Applications",
        "Vui lòng bật Zorvane trong Cài đặt → Ứng dụng khởi động"},
    {"settings.regenerate_identity", "Rotate Device Cryptographic Identity", "Đổi danh tính mã hóa của thiết bị"},
    {"settings.unattended_title", "Unattended Access Passphrase", "Mật khẩu truy cập 24/7 (Unattended)"},
    {"settings.unattended_desc",
        "Allows connecting without manual approval using a strong passphrase (min. 10 chars). Stored as PBKDF2-SHA256 "
        "hash in the keyring (Secret Service).",
        "Cho phép kết nối 24/7 không cần bấm duyệt bằng mật khẩu mạnh (tối thiểu 10 ký tự). Lưu dạng băm PBKDF2-SHA256 "
        "trong keyring (Secret Service)."},
    {"settings.passphrase_placeholder", "Min 10 characters…", "Tối thiểu 10 ký tự…"},
    {"settings.set_passphrase", "Set / Update Passphrase", "Đặt / Cập nhật mật khẩu"},
    {"settings.clear_passphrase", "Disable Unattended Access", "Tắt truy cập 24/7"},
    {"settings.passphrase_too_short", "Passphrase must be at least 10 characters.",
        "Mật khẩu phải có ít nhất 10 ký tự."},
    {"settings.passphrase_saved", "Unattended passphrase updated securely in the keyring.",
        "Đã cập nhật mật khẩu truy cập 24/7 an toàn trong keyring."},
    {"settings.analytics_enable", "Enable Privacy-First Local Diagnostics",
        "Bật chẩn đoán cục bộ ưu tiên quyền riêng tư"},
    {"settings.analytics_note",
        "Tracks local connection success rate and session duration. Zero screen data, zero keystrokes, zero PII.",
        "Ghi nhận cục bộ tỷ lệ kết nối thành công và thời lượng phiên. Không dữ liệu màn hình, không thao tác phím, "
        "không thông tin định danh cá nhân."},
    {"settings.relay_host", "Signaling / Relay Server Host", "Máy chủ Signaling / Relay"},
    {"settings.relay_port", "Relay Port", "Cổng Relay"},
    // Settings: connection, display, file transfer, clipboard and about
    {"settings.relay_tls", "Use TLS 1.3 for Relay Connection", "Dùng mã hóa TLS 1.3 cho kết nối Relay"},
    {"settings.direct_port", "Local Direct Listening Port", "Cổng lắng nghe kết nối trực tiếp nội bộ"},
    {"settings.auto_reconnect", "Automatic Reconnect on Network Drop", "Tự động kết nối lại khi rớt mạng"},
    {"toast.ports_saved", "Connection settings saved & Relay restarted!",
        "Đã lưu cấu hình kết nối & đồng bộ lại Relay!"},
    {"settings.default_quality", "Default Stream Quality", "Chất lượng luồng hình mặc định"},
    {"quality.auto", "Auto (Full HD 1080p · Sharp)", "Tự động (Full HD 1080p · Sắc nét)"},
    {"quality.high", "Ultra Retina (2.5K · 12 Mbps)", "Siêu nét 2.5K (Retina 1:1)"},
    {"quality.balanced", "Balanced (1600px · 24 FPS)", "Cân bằng (1600px · 24 FPS)"},
    {"quality.lowBandwidth", "Low Bandwidth (720p · 15 FPS)", "Mạng yếu (720p · 15 FPS)"},
    {"settings.max_file_mb", "Maximum Single File Size (MB)", "Dung lượng tối đa mỗi tệp (MB)"},
    {"settings.clipboard_enable", "Enable Clipboard Sync During Active Sessions",
        "Bật đồng bộ clipboard trong phiên đang hoạt động"},
    {"settings.clipboard_privacy_note",
        "Clipboard is only synced while a session is connected and is never persisted to disk.",
        "Clipboard chỉ được đồng bộ khi phiên đang kết nối và không bao giờ được lưu xuống ổ đĩa."},
    {"app.tagline", "Remote Anywhere. Securely. Simply.", "Remote Anywhere. Securely. Simply."},
    {"sessions.title", "Sessions & Security Audit", "Phiên kết nối & Kiểm tra bảo mật"},
    // Sessions and audit page
    {"sessions.clear_history", "Clear History", "Xóa lịch sử"},
    {"sessions.active", "Active Session", "Phiên đang hoạt động"},
    {"sessions.history", "Recent Sessions", "Phiên gần đây"},
    {"sessions.audit_log", "Security Audit Log", "Nhật ký bảo mật"},
    {"files.title", "Secure File Transfer", "Truyền tệp bảo mật"},
    // File-transfer page
    {"files.subtitle", "Encrypted, SHA-256 verified bidirectional transfer saved safely to ~/Downloads/ZR Remote.",
        "Truyền tệp 2 chiều được mã hóa, kiểm tra toàn vẹn SHA-256 và lưu an toàn tại ~/Downloads/ZR Remote."},
    {"files.choose_file", "Choose File to Send", "Chọn tệp để gửi"},
    {"files.history", "Transfer History", "Lịch sử truyền tệp"},
    {"files.direction_send", "Sending", "Đang gửi"},
    {"files.direction_receive", "Receiving", "Đang nhận"},
    {"files.verified", "SHA-256 Verified", "Đã xác thực SHA-256"},
    {"files.show_in_folder", "File Manager", "File Manager"},
    {"sharing.title", "Sharing, Trust & Access Control", "Chia sẻ, Tin cậy & Kiểm soát truy cập"},
    // Sharing page
    {"sharing.subtitle", "Manage trusted devices, unattended access security, and invite links.",
        "Quản lý thiết bị tin cậy, truy cập 24/7 và chia sẻ quyền điều khiển."},
    {"sharing.share_id_card", "Share This Computer", "Chia sẻ máy tính này"},
    {"sharing.trusted_peers", "Trusted Devices", "Thiết bị tin cậy"},
    {"perm.granted", "Granted", "Đã cấp"},
    // Permission sheet
    {"perm.missing", "Not Granted", "Chưa cấp"},
    {"perm.recheck", "Re-check Status", "Kiểm tra lại trạng thái"},
    {"incoming.subtitle", "Verify the caller and 6-digit security code before approving control of your computer.",
        "Kiểm tra tên thiết bị và mã bảo mật 6 số trước khi cho phép điều khiển máy tính của bạn."},
    // Incoming-request sheet and the host's permission error
    {"err.permission_screen", "Screen Recording permission is required on the host computer.",
        "Máy đích cần cấp quyền Ghi màn hình (Screen Recording)."},
};

// Builds a fresh manager on each call, so the language that one test leaves set does not reach the
// other through a shared object. Both tests call setLanguage before their first lookup and
// therefore don't depend on the language a new manager starts in.
std::shared_ptr<LocalizationManager> manager()
{
    // The collaborators are minimal: defaults built from nullopt, a manual queue, a lookup that
    // answers nullopt whatever name it is given, and a null last argument. The tests keep no
    // handle on the queue and read texts straight after setLanguage, so a language change has to
    // show in t() at once, without a queued step being run first.
    return LocalizationManager::create(
        std::make_shared<UserDefaults>(std::nullopt), std::make_shared<ManualMainQueue>(),
        [](std::string_view) { return std::nullopt; }, nullptr);
}

// Goes through the manager instead of reading the string tables, so it covers the language switch
// and the lookup together. The checks are EXPECT and not ASSERT: a wrong text is reported and the
// remaining rows are still compared, which lists the differences in one run.
TEST(QuotedTexts, ReadWordForWordInBothLanguages)
{
    const auto l10n = manager();
    for (const auto& row : quotedTexts) {
        // Adds the key to failure messages until the end of this pass. Without it a mismatch would
        // show two texts but not which row they belong to, and several rows share a text, such as
        // "dash.recent_sessions" and "sessions.history".
        SCOPED_TRACE(row.key);
        // The language is switched twice per row and not once per table. From the second row on,
        // this call turns a manager that was just left in Vietnamese back to English, so a text
        // held over from the previous language would fail the next check.
        l10n->setLanguage(AppLanguage::en);
        EXPECT_EQ(l10n->t(row.key), row.english);
        // The same manager and key are used again, so the language is the one thing that differs
        // between the two lookups.
        l10n->setLanguage(AppLanguage::vi);
        EXPECT_EQ(l10n->t(row.key), row.vietnamese);
    }
}

// The status line in English says exactly what the engine's own line says for the same state
// and values; the engine's three reconnection lines are Vietnamese, and so is the status line
// for them in Vietnamese.
TEST(QuotedTexts, TheStatusLineSaysWhatTheEngineSays)
{
    using Code = ConnectionStatusCode;
    // One entry per status code with sample values in the order the line takes them. Where a state
    // has two values they differ, as with "3" and "15" for reconnecting, so a text that swaps them
    // no longer equals the engine's line; with "3" and "3" the swap would go unnoticed. States
    // without values have an empty list. The list is written by hand, so a new code is compared
    // only once it gets an entry here.
    const ConnectionStatus statuses[] = {
        {Code::connectingDirect, {"192.168.1.20", "49810"}},
        {Code::connectingRelay, {"relay.example.net"}},
        {Code::openingTunnel, {}},
        {Code::awaitingApproval, {"Studio", "482 913"}},
        {Code::authenticating, {"Studio"}},
        {Code::connected, {}},
        {Code::failed, {"Connection refused"}},
        {Code::reconnecting, {"3", "15"}},
        {Code::gaveUp, {"15"}},
        {Code::networkRestored, {}},
    };
    // One manager serves the whole list. That works because the language is set again for each
    // status before its line is built, so the order of the entries has no effect.
    const auto l10n = manager();
    for (const auto& status : statuses) {
        // connectionStatusFixedText gets no language and no lookup, so its wording can't be
        // steered from here. The manager has to be put in the language that line is written in:
        // Vietnamese for these three codes, English for the other seven. Comparing gaveUp in
        // English, for example, would set an English line against a Vietnamese one.
        const bool vietnameseLine
            = status.code == Code::reconnecting || status.code == Code::gaveUp || status.code == Code::networkRestored;
        l10n->setLanguage(vietnameseLine ? AppLanguage::vi : AppLanguage::en);
        // The formatter knows nothing of the manager and gets its texts through this callback. The
        // callback asks the manager at the time of the call, so the language must be set before
        // this line; a change afterwards would not alter the finished string.
        const auto line = connectionStatusText(status, [&](std::string_view key) { return l10n->t(key); });
        // These rows have no key to report, so the finished line itself marks the failing status.
        // That is why the trace comes after the line is built and not at the top of the loop.
        SCOPED_TRACE(line);
        // Guards the comparison below: if both functions gave an empty string for some code, the
        // two would be equal and the test would pass without having compared a text.
        EXPECT_FALSE(line.empty());
        // Holds two separate sources of wording together. Rewording a status text in the string
        // table alone, or the engine's line alone, fails here, so the two have to change in step,
        // values and punctuation included.
        EXPECT_EQ(line, connectionStatusFixedText(status));
    }
}

} // namespace
} // namespace zr
