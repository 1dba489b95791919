// Runs inside the environment that SecretServiceIntegrationTest prepares: a private D-Bus
// session with gnome-keyring unlocked ("session"), or a session bus address that leads
// nowhere ("absent"), with HOME and the XDG folders in a temporary folder. It refuses to
// run anywhere else, so it never touches a real user's keyring.
#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "Platform/LibsecretBackend.h"
#include "Security/AuditLogger.h"
#include "Security/KeychainStore.h"
#include "Support/AtomicFile.h"
#include "Support/StorePaths.h"

namespace zr {
namespace {

using Status = SecretBackend::Status;
const std::string service = KeychainStore::defaultService;

bool probeMode(const char* mode)
{
    const char* value = std::getenv("ZR_KEYRING_PROBE"); // NOLINT(concurrency-mt-unsafe)
    return value != nullptr && std::string_view(value) == mode;
}

std::filesystem::path vault()
{
    return vaultFolder(XdgPaths::fromProcess());
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct AuditSink {
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<SecurityAuditLogger> logger = SecurityAuditLogger::create(mainQueue, std::nullopt);
    std::size_t count()
    {
        mainQueue->runPending();
        return logger->events().size();
    }
};

class KeyringSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(probeMode("session")) << "run through zr_integration_tests"; }
};

TEST_F(KeyringSession, BackendStoresReplacesFindsAndRemovesItems)
{
    LibsecretBackend& backend = *LibsecretBackend::shared();
    const Bytes key{0x00, 0x01, 0xFF, 0x00, 0x7F};
    EXPECT_EQ(backend.lookup(service, "device.ed25519.private").status, Status::failed);
    ASSERT_EQ(backend.store(service, "device.ed25519.private", key), Status::ok);
    auto found = backend.lookup(service, "device.ed25519.private");
    ASSERT_EQ(found.status, Status::ok);
    EXPECT_EQ(found.secret, key);

    ASSERT_EQ(backend.store(service, "device.ed25519.private", Bytes{9}), Status::ok);
    EXPECT_EQ(backend.lookup(service, "device.ed25519.private").secret, Bytes{9});

    // Another service or account is another item.
    EXPECT_EQ(backend.lookup("com.example.other", "device.ed25519.private").status, Status::failed);
    EXPECT_EQ(backend.lookup(service, "device.ed25519.privat").status, Status::failed);

    EXPECT_EQ(backend.remove(service, "device.ed25519.private"), Status::ok);
    EXPECT_EQ(backend.lookup(service, "device.ed25519.private").status, Status::failed);
}

TEST_F(KeyringSession, TheStoreKeepsSecretsInTheKeyringNotInTheVault)
{
    AuditSink audit;
    const Bytes key(32, 0x5A);
    {
        KeychainStore store(service, false);
        store.setAuditLogger(audit.logger);
        EXPECT_TRUE(store.save(key, "device.unattended.salt"));
    }
    KeychainStore nextStart(service, false);
    EXPECT_EQ(nextStart.load("device.unattended.salt"), key);
    EXPECT_FALSE(std::filesystem::exists(vault()));
    EXPECT_EQ(audit.count(), 0u);

    nextStart.remove("device.unattended.salt");
    EXPECT_EQ(KeychainStore(service, false).load("device.unattended.salt"), std::nullopt);
}

// Last in this file: the keyring stays locked afterwards (unlocking would need a prompt).
TEST_F(KeyringSession, ALockedCollectionCountsAsAbsentAndNeverPrompts)
{
    LibsecretBackend& backend = *LibsecretBackend::shared();
    ASSERT_EQ(backend.store(service, "saved.host.pass.zn-1", toBytes("pw")), Status::ok);

    GError* error = nullptr;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(secretService, nullptr) << error->message;
    gchar* collection = secret_service_read_alias_dbus_path_sync(secretService, "default", nullptr, &error);
    ASSERT_NE(collection, nullptr);
    const gchar* paths[] = {collection, nullptr};
    gchar** lockedPaths = nullptr;
    const gint locked = secret_service_lock_dbus_paths_sync(secretService, paths, nullptr, &lockedPaths, &error);
    g_strfreev(lockedPaths);
    g_free(collection);
    g_object_unref(secretService);
    ASSERT_EQ(locked, 1);

    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-1").status, Status::failed);
    EXPECT_EQ(backend.store(service, "saved.host.pass.zn-2", toBytes("pw")), Status::failed);
    EXPECT_EQ(KeychainStore(service, false).load("saved.host.pass.zn-1"), std::nullopt);

    // Refused by a service that answers: kept in memory only, never in the vault.
    AuditSink audit;
    KeychainStore store(service, false);
    store.setAuditLogger(audit.logger);
    store.save(toBytes("pw"), "saved.host.pass.zn-3");
    EXPECT_EQ(store.load("saved.host.pass.zn-3"), toBytes("pw"));
    EXPECT_FALSE(std::filesystem::exists(vault()));
    EXPECT_EQ(audit.count(), 0u);
    store.remove("saved.host.pass.zn-1");
}

class NoSecretService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(probeMode("absent")) << "run through zr_integration_tests"; }
};

TEST_F(NoSecretService, TheBackendReportsNobodyAnswering)
{
    LibsecretBackend& backend = *LibsecretBackend::shared();
    EXPECT_EQ(backend.lookup(service, "device.ed25519.private").status, Status::unavailable);
    EXPECT_EQ(backend.store(service, "device.ed25519.private", Bytes{1}), Status::unavailable);
    EXPECT_EQ(backend.remove(service, "device.ed25519.private"), Status::unavailable);
}

TEST_F(NoSecretService, SecretsGoToThePrivateVaultWithOneWarning)
{
    AuditSink audit;
    const Bytes key(32, 0xC3);
    {
        KeychainStore store(service, false);
        store.setAuditLogger(audit.logger);
        store.save(key, "device.ed25519.private");
        store.save(Bytes(32, 1), "device.unattended.pbkdf2");
    }
    EXPECT_EQ(audit.count(), 1u);
    EXPECT_EQ(modeOf(vault()), 0700);
    EXPECT_EQ(modeOf(vault() / ".device.ed25519.private.bin"), 0600);
    EXPECT_EQ(readFile(vault() / ".device.ed25519.private.bin"), key);

    KeychainStore nextStart(service, false);
    EXPECT_EQ(nextStart.load("device.ed25519.private"), key);
    nextStart.remove("device.ed25519.private");
    EXPECT_FALSE(std::filesystem::exists(vault() / ".device.ed25519.private.bin"));
    EXPECT_EQ(KeychainStore(service, false).load("device.ed25519.private"), std::nullopt);
}

} // namespace
} // namespace zr
