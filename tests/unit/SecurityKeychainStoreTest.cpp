#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "Security/AuditLogger.h"
#include "Security/KeychainStore.h"
#include "Support/AtomicFile.h"
#include "support/TempDir.h"

namespace zr {
namespace {

using Status = SecretBackend::Status;

// A Secret Service in memory that can be switched off, or made to refuse new items.
class FakeSecretBackend final : public SecretBackend {
public:
    enum class Mode { answering, refusing, absent };
    Mode mode = Mode::answering;
    std::map<std::pair<std::string, std::string>, Bytes> items;
    int calls = 0;

    Lookup lookup(const std::string& service, const std::string& account) override
    {
        ++calls;
        if (mode == Mode::absent) {
            return {.status = Status::unavailable};
        }
        const auto found = items.find({service, account});
        if (found == items.end()) {
            return {.status = Status::failed};
        }
        return {.status = Status::ok, .secret = found->second};
    }
    Status store(const std::string& service, const std::string& account, ByteView secret) override
    {
        ++calls;
        if (mode != Mode::answering) {
            return mode == Mode::absent ? Status::unavailable : Status::failed;
        }
        items[{service, account}] = Bytes(secret.begin(), secret.end());
        return Status::ok;
    }
    Status remove(const std::string& service, const std::string& account) override
    {
        ++calls;
        if (mode == Mode::absent) {
            return Status::unavailable;
        }
        items.erase({service, account});
        return Status::ok;
    }
};

const std::string service = "com.aldermoor.zrremote";
const std::string account = "device.ed25519.private";

struct KeychainFixture {
    test::TempDir dir;
    std::filesystem::path vault = dir / "ZRRemote/vault";
    std::shared_ptr<FakeSecretBackend> backend = std::make_shared<FakeSecretBackend>();
    std::shared_ptr<ManualMainQueue> mainQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<SecurityAuditLogger> audit = SecurityAuditLogger::create(mainQueue, std::nullopt);

    std::shared_ptr<KeychainStore> makeStore()
    {
        auto store = std::make_shared<KeychainStore>(service, backend, vault);
        store->setAuditLogger(audit);
        return store;
    }
    std::filesystem::path vaultFile(const std::string& name = account) const
    {
        return vault / KeychainStore::vaultFileName(name);
    }
    void writeVaultFile(const Bytes& contents, mode_t mode = 0600, const std::string& name = account)
    {
        ASSERT_TRUE(createDirectories(vault, 0700));
        ASSERT_TRUE(writeFileAtomically(vaultFile(name), contents, mode));
    }
    std::size_t auditEvents()
    {
        mainQueue->runPending();
        return audit->events().size();
    }
};

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(KeychainStore, LoadTakesTheServiceThenTheVaultThenMemory)
{
    const Bytes fromService{1}, fromVault{2}, fromMemory{3};
    struct Case {
        const char* name;
        bool serviceItem, vaultFile, memoryCopy;
        FakeSecretBackend::Mode mode;
        std::optional<Bytes> expected;
    };
    using Mode = FakeSecretBackend::Mode;
    const Case cases[] = {
        {"all three", true, true, true, Mode::answering, fromService},
        {"vault before memory", false, true, true, Mode::answering, fromVault},
        {"memory last", false, false, true, Mode::answering, fromMemory},
        {"nothing anywhere", false, false, false, Mode::answering, std::nullopt},
        {"locked or refused item counts as absent", false, true, false, Mode::refusing, fromVault},
        {"no service answers", true, true, true, Mode::absent, fromVault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeychainFixture f;
        auto store = f.makeStore();
        if (c.memoryCopy) {
            f.backend->mode = Mode::refusing; // the save then stays in memory only
            store->save(fromMemory, account);
        }
        if (c.vaultFile) {
            f.writeVaultFile(fromVault);
        }
        if (c.serviceItem) {
            f.backend->items[{service, account}] = fromService;
        }
        f.backend->mode = c.mode;
        EXPECT_EQ(store->load(account), c.expected);
    }
}

TEST(KeychainStore, WithoutASecretServiceSecretsGoToThePrivateVaultAndOneWarningIsLogged)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    auto store = f.makeStore();
    const Bytes key(32, 0xAB);

    EXPECT_TRUE(store->save(key, account));
    EXPECT_TRUE(store->save(Bytes{7}, "device.unattended.salt"));

    EXPECT_EQ(modeOf(f.vault), 0700);
    EXPECT_EQ(modeOf(f.vaultFile()), 0600);
    EXPECT_EQ(readFile(f.vault / ".device.ed25519.private.bin"), key);
    ASSERT_EQ(f.auditEvents(), 1u);
    EXPECT_EQ(f.audit->events()[0].severity, SecurityAuditEvent::Severity::warning);
    EXPECT_EQ(f.audit->events()[0].category, "security");

    // The next start finds the same identity.
    auto nextStart = f.makeStore();
    EXPECT_EQ(nextStart->load(account), key);

    nextStart->remove(account);
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    EXPECT_EQ(nextStart->load(account), std::nullopt);
}

TEST(KeychainStore, AWarningRaisedBeforeTheLoggerIsSetArrivesWhenItIsSet)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    KeychainStore store(service, f.backend, f.vault);
    store.save(Bytes{1}, account);
    EXPECT_EQ(f.auditEvents(), 0u);
    store.setAuditLogger(f.audit);
    EXPECT_EQ(f.auditEvents(), 1u);
    store.save(Bytes{2}, account);
    EXPECT_EQ(f.auditEvents(), 1u);
}

TEST(KeychainStore, AVaultWidenedFolderIsMadePrivateAgain)
{
    KeychainFixture f;
    ASSERT_TRUE(createDirectories(f.vault, 0755));
    f.backend->mode = FakeSecretBackend::Mode::absent;
    f.makeStore()->save(Bytes{1}, account);
    EXPECT_EQ(modeOf(f.vault), 0700);
}

TEST(KeychainStore, VaultFilesOthersCouldReadOrWriteAreIgnored)
{
    struct Case {
        mode_t mode;
        bool used;
    };
    for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0644, false}, Case{0640, false}, Case{0620, false},
             Case{0602, false}, Case{0666, false}}) {
        SCOPED_TRACE(c.mode);
        KeychainFixture f;
        f.writeVaultFile(Bytes{9}, c.mode);
        EXPECT_EQ(f.makeStore()->load(account).has_value(), c.used);
    }

    KeychainFixture f;
    f.writeVaultFile(Bytes{9}, 0600, "elsewhere");
    std::filesystem::create_symlink(f.vaultFile("elsewhere"), f.vaultFile());
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt);
}

TEST(KeychainStore, AServiceThatAnswersAndRefusesLeavesTheSecretInMemoryOnly)
{
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::refusing;
    auto store = f.makeStore();
    EXPECT_TRUE(store->save(Bytes{5}, account));
    EXPECT_EQ(store->load(account), Bytes{5});
    EXPECT_FALSE(std::filesystem::exists(f.vault));
    EXPECT_EQ(f.auditEvents(), 0u);
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt); // gone at the next start
}

TEST(KeychainStore, StoringInTheServiceRetiresAnOlderVaultCopy)
{
    KeychainFixture f;
    f.writeVaultFile(Bytes{1});
    auto store = f.makeStore();
    store->save(Bytes{2}, account);
    EXPECT_EQ((f.backend->items[{service, account}]), Bytes{2});
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));

    // Even without a Secret Service later, the replaced secret does not come back.
    f.backend->mode = FakeSecretBackend::Mode::absent;
    EXPECT_EQ(f.makeStore()->load(account), std::nullopt);
}

TEST(KeychainStore, RemoveClearsAllThreeSources)
{
    KeychainFixture f;
    auto store = f.makeStore();
    store->save(Bytes{1}, account);
    f.writeVaultFile(Bytes{2});
    store->remove(account);
    EXPECT_TRUE(f.backend->items.empty());
    EXPECT_FALSE(std::filesystem::exists(f.vaultFile()));
    EXPECT_EQ(store->load(account), std::nullopt);
}

TEST(KeychainStore, AccountsWithSlashesShareAVaultFileWithUnderscores)
{
    EXPECT_EQ(KeychainStore::vaultFileName("saved.host.pass.zn-1/2"), ".saved.host.pass.zn-1_2.bin");
    KeychainFixture f;
    f.backend->mode = FakeSecretBackend::Mode::absent;
    f.makeStore()->save(Bytes{4}, "a/b");
    EXPECT_EQ(f.makeStore()->load("a_b"), Bytes{4});
}

TEST(KeychainStore, MemoryOnlyModeKeepsSecretsForTheInstanceAndTouchesNothing)
{
    KeychainStore store(service, true);
    EXPECT_FALSE(store.vaultFolder().has_value());
    EXPECT_TRUE(store.save(Bytes{1, 2}, account));
    EXPECT_EQ(store.load(account), (Bytes{1, 2}));
    store.remove(account);
    EXPECT_EQ(store.load(account), std::nullopt);
    EXPECT_EQ(KeychainStore(service, true).load(account), std::nullopt);
}

} // namespace
} // namespace zr
