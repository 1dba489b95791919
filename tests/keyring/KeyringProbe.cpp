// Runs inside the environment that SecretServiceIntegrationTest prepares: a private D-Bus
// session with gnome-keyring unlocked ("session"), one with gnome-keyring but no keyring at
// all, hence no default collection ("nodefault"), or a session bus address that leads
// nowhere ("absent"), with HOME and the XDG folders in a temporary folder. It refuses to
// run anywhere else, so it never touches a real user's keyring.
#include <gtest/gtest.h>

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

#include "Platform/LibsecretBackend.h"
#include "Security/AuditLogger.h"
#include "Security/DeviceIdentityManager.h"
#include "Security/IdentityWait.h"
#include "Security/KeychainStore.h"
#include "Support/AtomicFile.h"
#include "Support/Scheduler.h"
#include "Support/SerialQueue.h"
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

std::string keyringPassword()
{
    const char* value = std::getenv("ZR_KEYRING_PASSWORD"); // NOLINT(concurrency-mt-unsafe)
    return value != nullptr ? value : "";
}

// gnome-keyring's own interface for a collection's password, which takes the password as a
// secret of our session instead of prompting for it: what the test plays as "the user
// unlocked the keyring" or "the user made a keyring".
constexpr const char* masterInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

struct ServiceRef {
    SecretService* service = nullptr;
    ServiceRef()
    {
        GError* error = nullptr;
        service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        EXPECT_NE(service, nullptr) << (error != nullptr ? error->message : "");
        if (error != nullptr) {
            g_error_free(error);
        }
    }
    ~ServiceRef()
    {
        if (service != nullptr) {
            g_object_unref(service);
        }
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;

    GVariant* masterPassword() const
    {
        const std::string password = keyringPassword();
        SecretValue* value = secret_value_new(password.c_str(), static_cast<gssize>(password.size()), "text/plain");
        GVariant* encoded = secret_service_encode_dbus_secret(service, value);
        secret_value_unref(value);
        return encoded;
    }
    // The reply, or nothing with the failure added to the test.
    GVariant* callMaster(const char* method, GVariant* parameters, const GVariantType* replyType) const
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
            g_dbus_proxy_get_name(G_DBUS_PROXY(service)), "/org/freedesktop/secrets", masterInterface, method,
            parameters, replyType, G_DBUS_CALL_FLAGS_NONE, 25'000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "no reply");
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        return reply;
    }
    // Empty when there is no default collection.
    std::string defaultCollection() const
    {
        gchar* path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, nullptr);
        std::string result = path != nullptr ? path : "";
        g_free(path);
        return result;
    }
    bool lockDefault() const
    {
        const std::string collection = defaultCollection();
        const gchar* paths[] = {collection.c_str(), nullptr};
        gchar** lockedPaths = nullptr;
        const gint locked = secret_service_lock_dbus_paths_sync(service, paths, nullptr, &lockedPaths, nullptr);
        g_strfreev(lockedPaths);
        return locked == 1;
    }
    bool unlockDefault() const
    {
        const std::string collection = defaultCollection();
        GVariant* reply = callMaster(
            "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), masterPassword()), nullptr);
        if (reply == nullptr) {
            return false;
        }
        g_variant_unref(reply);
        return true;
    }
    bool createDefault() const
    {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(
            &properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("login"));
        GVariant* reply = callMaster("CreateWithMasterPassword",
            g_variant_new("(a{sv}@(oayays))", &properties, masterPassword()), G_VARIANT_TYPE("(o)"));
        if (reply == nullptr) {
            return false;
        }
        const gchar* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        const std::string collection = path;
        g_variant_unref(reply);
        GError* error = nullptr;
        const gboolean aliased
            = secret_service_set_alias_to_dbus_path_sync(service, "default", collection.c_str(), nullptr, &error);
        EXPECT_TRUE(aliased) << (error != nullptr ? error->message : "");
        if (error != nullptr) {
            g_error_free(error);
        }
        return aliased;
    }
};

// A Secret Service that answers but cannot store: the secrets go to the vault with one
// warning, the device keeps its identity across starts, and once the service takes secrets
// again the next read moves each one there.
void checkVaultWhileTheServiceCannotStore(const std::function<bool()>& letTheServiceStore)
{
    LibsecretBackend& backend = *LibsecretBackend::shared();
    EXPECT_EQ(backend.store(service, "saved.host.pass.zn-2", toBytes("pw")), Status::failed);

    AuditSink audit;
    std::string deviceID;
    {
        auto store = std::make_shared<KeychainStore>(service, false);
        store->setAuditLogger(audit.logger);
        DeviceIdentityManager identity(store);
        deviceID = identity.deviceID();
        EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::vault);
        store->save(toBytes("pw"), "saved.host.pass.zn-3");
    }
    EXPECT_EQ(audit.count(), 1u);
    EXPECT_EQ(modeOf(vault()), 0700);
    EXPECT_EQ(modeOf(vault() / ".device.ed25519.private.bin"), 0600);
    EXPECT_EQ(modeOf(vault() / ".saved.host.pass.zn-3.bin"), 0600);

    // The next start, with the service in the same state: the same device.
    EXPECT_EQ(DeviceIdentityManager(std::make_shared<KeychainStore>(service, false)).deviceID(), deviceID);

    ASSERT_TRUE(letTheServiceStore());
    DeviceIdentityManager identity(std::make_shared<KeychainStore>(service, false));
    EXPECT_EQ(identity.deviceID(), deviceID);
    EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::secretService);
    EXPECT_FALSE(std::filesystem::exists(vault() / ".device.ed25519.private.bin"));
    EXPECT_EQ(backend.lookup(service, "device.ed25519.private").status, Status::ok);
    EXPECT_EQ(KeychainStore(service, false).load("saved.host.pass.zn-3"), toBytes("pw"));
    EXPECT_FALSE(std::filesystem::exists(vault() / ".saved.host.pass.zn-3.bin"));
    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-3").secret, toBytes("pw"));
}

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

TEST_F(KeyringSession, ALockedCollectionIsNotAMissingOne)
{
    LibsecretBackend& backend = *LibsecretBackend::shared();
    ASSERT_EQ(backend.store(service, "saved.host.pass.zn-1", toBytes("pw")), Status::ok);
    ASSERT_EQ(backend.store(service, "saved.host.pass.zn-4", toBytes("old")), Status::ok);
    const ServiceRef secretService;
    ASSERT_TRUE(secretService.lockDefault());

    // Out of reach, not missing, and nothing prompts: an item that is there, one that may be.
    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-1").status, Status::locked);
    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-2").status, Status::locked);
    EXPECT_EQ(backend.store(service, "saved.host.pass.zn-2", toBytes("pw")), Status::locked);

    // What changes meanwhile waits for the keyring, never in the vault.
    AuditSink audit;
    KeychainStore store(service, false);
    store.setAuditLogger(audit.logger);
    EXPECT_TRUE(store.lookup("saved.host.pass.zn-1").locked);
    EXPECT_EQ(store.keep(toBytes("new"), "saved.host.pass.zn-3"), KeychainStore::Persistence::processOnly);
    store.remove("saved.host.pass.zn-4");
    EXPECT_EQ(store.load("saved.host.pass.zn-3"), toBytes("new"));
    EXPECT_FALSE(std::filesystem::exists(vault()));
    EXPECT_EQ(audit.count(), 0u);

    ASSERT_TRUE(secretService.unlockDefault());
    EXPECT_EQ(store.load("saved.host.pass.zn-1"), toBytes("pw"));
    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-3").secret, toBytes("new"));
    EXPECT_EQ(backend.lookup(service, "saved.host.pass.zn-4").status, Status::failed);
}

// The program's start with the login keyring locked: the identity key and the passphrase are
// in it, and a stale key lies in the vault (as a start without a keyring may have left). The
// start waits, asking the keyring's own prompt (nobody answers it here), makes nothing, and
// goes on with the same device once the keyring is unlocked, on the real scheduler.
TEST_F(KeyringSession, AStartWithTheKeyringLockedKeepsTheDeviceAndItsPassphrase)
{
    const std::string passphrase = "correct horse battery";
    std::string deviceID;
    {
        DeviceIdentityManager first(std::make_shared<KeychainStore>(service, false));
        deviceID = first.deviceID();
        first.setUnattendedPassphrase(passphrase);
    }
    const Bytes staleKey(32, 0x42);
    ASSERT_TRUE(createDirectories(vault(), 0700));
    ASSERT_TRUE(writeFileAtomically(vault() / ".device.ed25519.private.bin", staleKey, 0600));
    const ServiceRef secretService;
    ASSERT_TRUE(secretService.lockDefault());

    AuditSink audit;
    auto store = std::make_shared<KeychainStore>(service, false);
    store->setAuditLogger(audit.logger);
    auto identity = std::make_shared<DeviceIdentityManager>(store);
    ASSERT_EQ(identity->tryLoadIdentity(), DeviceIdentityManager::IdentityState::keyringLocked);
    EXPECT_THROW(identity->deviceID(), DeviceIdentityManager::KeyringLocked);

    auto mainQueue = std::make_shared<ThreadedMainQueue>();
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    const auto wait = IdentityWait::create(identity, AsioScheduler::shared(), SerialQueue::create("identity-wait"),
        mainQueue, std::chrono::milliseconds(100));
    wait->start([&] { ready.set_value(); });
    // Several looks later, still waiting: nothing was made or dropped.
    EXPECT_EQ(readyFuture.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    EXPECT_FALSE(identity->isIdentityLoaded());
    EXPECT_EQ(readFile(vault() / ".device.ed25519.private.bin"), staleKey);

    ASSERT_TRUE(secretService.unlockDefault());
    ASSERT_EQ(readyFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(identity->deviceID(), deviceID);
    EXPECT_TRUE(identity->hasUnattendedPassphrase());
    const Bytes transcript(32, 7);
    const auto salt = identity->unattendedSalt();
    ASSERT_TRUE(salt);
    EXPECT_TRUE(identity->verifyUnattendedProof(
        DeviceIdentityManager::computeUnattendedProof(passphrase, *salt, transcript), transcript));
    // The keyring's key holds; the stale vault copy is gone, so every later start agrees.
    EXPECT_FALSE(std::filesystem::exists(vault() / ".device.ed25519.private.bin"));
    EXPECT_EQ(DeviceIdentityManager(std::make_shared<KeychainStore>(service, false)).deviceID(), deviceID);
    EXPECT_EQ(audit.count(), 0u);
    wait->cancel();
}

// Steps a test of the real program takes on the keyring it gave the program, one per run:
// what a first start and the user do (seed the identity and the passphrase, lock, unlock),
// and the check that both are still there, unchanged.
class KeyringControl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(probeMode("control")) << "run by the program's keyring test"; }
    static std::string expectedID()
    {
        const char* value = std::getenv("ZR_EXPECTED_DEVICE_ID"); // NOLINT(concurrency-mt-unsafe)
        return value != nullptr ? value : "";
    }
    static constexpr const char* passphrase = "correct horse battery";
};

TEST_F(KeyringControl, Seed)
{
    DeviceIdentityManager identity(std::make_shared<KeychainStore>(service, false));
    EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::secretService);
    identity.setUnattendedPassphrase(passphrase);
    std::printf("seeded device ID: %s\n", identity.deviceID().c_str());
}

TEST_F(KeyringControl, Lock)
{
    EXPECT_TRUE(ServiceRef().lockDefault());
}

TEST_F(KeyringControl, Unlock)
{
    EXPECT_TRUE(ServiceRef().unlockDefault());
}

TEST_F(KeyringControl, Check)
{
    auto store = std::make_shared<KeychainStore>(service, false);
    DeviceIdentityManager identity(store);
    EXPECT_EQ(identity.deviceID(), expectedID());
    EXPECT_EQ(identity.identityPersistence(), KeychainStore::Persistence::secretService);
    const auto salt = identity.unattendedSalt();
    ASSERT_TRUE(salt);
    const Bytes transcript(32, 9);
    EXPECT_TRUE(identity.verifyUnattendedProof(
        DeviceIdentityManager::computeUnattendedProof(passphrase, *salt, transcript), transcript));
    EXPECT_FALSE(std::filesystem::exists(vault()));
}

class NoDefaultCollection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(probeMode("nodefault")) << "run through zr_integration_tests"; }
};

TEST_F(NoDefaultCollection, SecretsGoToTheVaultUntilThereIsOne)
{
    const ServiceRef secretService;
    ASSERT_EQ(secretService.defaultCollection(), "");
    checkVaultWhileTheServiceCannotStore([&] { return secretService.createDefault(); });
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
